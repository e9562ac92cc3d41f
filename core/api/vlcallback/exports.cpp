// libvlcallback.so: the exports of the callback transport and its COM server (the
// callback proxy).
//
// One lock (the export lock) is held for the whole run of every export. It guards the
// two handlers and their counts: the first Init export of a kind creates its handler,
// the Term export that brings the count back to 0 deletes it. The deletion runs after
// the lock is left, so that a handler's thread that is calling an export (an item
// posting a further event, an object unsubscribing from OnMessage) finishes instead of
// deadlocking; when the last Term comes from one of the transport's own threads, the
// deletion is handed to the work pool.
#include <mutex>
#include <vector>

#include "vlcallback/src/handlers.h"
#include "vlcallback/src/proxy.h"
#include "vlcommon/commodule.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/fileio.h"
#include "vlplatform/error.h"
#include "vlplatform/threadpool.h"

CVLComModule _Module(GUID_NULL, nullptr);
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(CLSID_VLCallbackProxy, CVLCallbackProxy)

namespace {

constexpr DWORD ERROR_NO_DATA = 232;

std::recursive_mutex g_exportLock;
CVLInprocCallbackHandler* g_inproc = nullptr;
LONG g_inprocCount = 0;
CVLOutprocCallbackHandler* g_outproc = nullptr;
LONG g_outprocCount = 0;

template <class T>
void DeleteHandler(T* handler) {
  if (!handler) return;
  if (vlmailslot::OnTransportThread() && vl::QueueWorkItem([handler] {
        try {
          delete handler;
        } catch (...) {
        }
      }))
    return;
  try {
    delete handler;
  } catch (...) {
  }
}

using Released = std::vector<vl::ComPtr<IVLCallbackStub>>;

// Process end: the counts drop to 0 and the mailslot file goes; the handlers are left
// as they are (their threads may still be blocked in a wait).
__attribute__((destructor)) void ProcessDetach() {
  std::lock_guard<std::recursive_mutex> g(g_exportLock);
  g_inprocCount = 0;
  g_outprocCount = 0;
  if (g_outproc && g_outproc->Server()) vl::fs::RemoveFile(g_outproc->Server()->Path());
}

}  // namespace

VL_COM_EXPORT HRESULT InitInprocCallback() {
  VL_TRACE_SCOPE("InitInprocCallback");
  return vl::Guard([]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (g_inproc) {
      ++g_inprocCount;
      return S_FALSE;
    }
    g_inproc = new CVLInprocCallbackHandler();
    g_inprocCount = 1;
    return S_OK;
  });
}

VL_COM_EXPORT void TermInprocCallback() {
  VL_TRACE_SCOPE("TermInprocCallback");
  CVLInprocCallbackHandler* gone = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (g_inprocCount <= 0) {
      g_inprocCount = 0;
      return;
    }
    if (--g_inprocCount == 0) gone = std::exchange(g_inproc, nullptr);
  }
  DeleteHandler(gone);
}

VL_COM_EXPORT HRESULT SendCallbackMessage(IUnknown* item) {
  VL_TRACE_SCOPE_L("SendCallbackMessage", 10);
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (!g_inproc) return CO_E_NOTINITIALIZED;
    if (!item) return E_POINTER;
    return g_inproc->Post(item) ? S_OK : E_FAIL;
  });
}

VL_COM_EXPORT HRESULT InitOutprocCallback() {
  VL_TRACE_SCOPE("InitOutprocCallback");
  return vl::Guard([]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (g_outproc) {
      ++g_outprocCount;
      return S_FALSE;
    }
    g_outproc = new CVLOutprocCallbackHandler();
    g_outprocCount = 1;
    return S_OK;
  });
}

VL_COM_EXPORT void TermOutprocCallback() {
  VL_TRACE_SCOPE("TermOutprocCallback");
  CVLOutprocCallbackHandler* gone = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (g_outprocCount <= 0) {
      g_outprocCount = 0;
      return;
    }
    if (--g_outprocCount == 0) gone = std::exchange(g_outproc, nullptr);
  }
  DeleteHandler(gone);
}

VL_COM_EXPORT HRESULT RegisterCallback(IVLCallbackStub* object) {
  VL_TRACE_SCOPE_L("RegisterCallback", 10);
  Released released;
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (!g_outproc) return CO_E_NOTINITIALIZED;
    return g_outproc->Register(object);
  });
}

VL_COM_EXPORT HRESULT UnregisterCallback(IVLCallbackStub* object) {
  VL_TRACE_SCOPE_L("UnregisterCallback", 10);
  Released released;  // dropped after the lock
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (!g_outproc) return CO_E_NOTINITIALIZED;
    g_outproc->Unregister(object, released);
    return S_OK;
  });
}

VL_COM_EXPORT HRESULT GetCallbackIdentifier(IVLCallbackStub* object, ULONG* number) {
  VL_TRACE_SCOPE_L("GetCallbackIdentifier", 10);
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (!g_outproc) return CO_E_NOTINITIALIZED;
    return g_outproc->GetIdentifier(object, number);
  });
}

VL_COM_EXPORT HRESULT GetMailslotName(WCHAR** name) {
  VL_TRACE_SCOPE_L("GetMailslotName", 10);
  return vl::Guard([&]() -> HRESULT {
    if (!name) return E_POINTER;
    *name = nullptr;
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (!g_outproc) return CO_E_NOTINITIALIZED;
    const std::u16string& n = g_outproc->MailslotName();
    if (n.empty()) return HRESULT_FROM_WIN32(ERROR_NO_DATA);
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((n.size() + 1) * sizeof(WCHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::char_traits<char16_t>::copy(out, n.c_str(), n.size() + 1);
    *name = out;
    return S_OK;
  });
}

VL_COM_EXPORT HRESULT SubscribeToOutprocEvents(IVLCallbackStub* object) {
  VL_TRACE_SCOPE_L("SubscribeToOutprocEvents", 10);
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (!g_outproc) return CO_E_NOTINITIALIZED;
    return g_outproc->Subscribe(object);
  });
}

VL_COM_EXPORT HRESULT UnsubscribeFromOutprocEvents(IVLCallbackStub* object) {
  VL_TRACE_SCOPE_L("UnsubscribeFromOutprocEvents", 10);
  Released released;
  return vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> g(g_exportLock);
    if (!g_outproc) return CO_E_NOTINITIALIZED;
    g_outproc->Unsubscribe(object, released);
    return S_OK;
  });
}

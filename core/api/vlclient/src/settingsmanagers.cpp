// The managers of policy and server settings, the server poke, application policy and
// application-data notifications. None impersonates: what a caller may read or write is
// the providers' decision, made against the RPC caller.
#include <unistd.h>

#include "managerframe.h"
#include "rpchost.h"
#include "servervalue.h"
#include "vlinterfaces/outside.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/rpc.h"
#include "vlplatform/sync.h"

namespace vlclient {

namespace {

constexpr DWORD kNoLogonServers = 1311;  // ERROR_NO_LOGON_SERVERS

// The decoded request of a read; E_INVALIDARG when it is not a list of items. An empty
// request or list leaves items empty.
void DecodeRequest(ULONG size, const BYTE* bytes, ServerItemList& items) {
  if (!size || !bytes) return;
  if (!items.Decode(bytes, size)) vl::ThrowHr(E_INVALIDARG);
}

// The answered items as the reply, in RPC memory.
void ReplyItems(ServerItemList& items, ULONG* size, BYTE** bytes) {
  CHeapBlob reply;
  EncodeServerItems(items.Count(), items.Items(), reply);
  CopyOut(reply, size, bytes);
}

error_status_t GetServerInfo(handle_t, ULONG size, const BYTE* bytes, ULONG* outSize, BYTE** outBytes) {
  *outSize = 0;
  *outBytes = nullptr;
  return ManagerFrame("Rpc::GetServerInfo", [&]() -> HRESULT {
    ServerItemList items;
    DecodeRequest(size, bytes, items);
    if (!items.Count()) return S_OK;
    auto settings = HostInterface<IVLPolicySettings>();
    vl::ThrowIfFailed(settings->GetPolicySettings(items.Count(), items.Items()));
    ReplyItems(items, outSize, outBytes);
    return S_OK;
  });
}

error_status_t GetServerSettings(handle_t, const WCHAR* user, ULONG nameType, ULONG size, const BYTE* bytes,
                                 ULONG* outSize, BYTE** outBytes) {
  *outSize = 0;
  *outBytes = nullptr;
  return ManagerFrame("Rpc::GetServerSettings", [&]() -> HRESULT {
    ServerItemList items;
    DecodeRequest(size, bytes, items);
    if (!items.Count()) return S_OK;
    vl::ComPtr<IUnknown> server;
    {
      VL_TRACE_SCOPE("GetServerByUserName");
      auto connections = HostInterface<IvlhostprocConnections2>();
      HRESULT hr = connections->GetServerByUserName(user, nameType, server.GetAddressOf(), nullptr);
      _vlScope.TraceResult("", hr);
      vl::ThrowIfFailed(hr);
    }
    vl::ComPtr<IVLServerSettings> settings;
    if (!server || FAILED(server->QueryInterface(IID_PPV_ARGS(&settings))) || !settings) vl::ThrowHr(E_POINTER);
    vl::ThrowIfFailed(settings->GetInfo(items.Count(), items.Items()));
    ReplyItems(items, outSize, outBytes);
    return S_OK;
  });
}

// Every item is tried; the first refused one's HRESULT is the result.
error_status_t SetServerInfo(handle_t, ULONG size, const BYTE* bytes) {
  return ManagerFrame("Rpc::SetServerInfo", [&]() -> HRESULT {
    if (!size || !bytes) return S_FALSE;
    ServerItemList items;
    if (!items.Decode(bytes, size) || !items.Count()) return E_INVALIDARG;
    auto info = HostInterface<IVLServerInfo2>();
    HRESULT first = S_OK;
    for (DWORD i = 0; i < items.Count(); ++i) {
      VL_SERVER_INFO_EX& item = items.Items()[i];
      HRESULT hr = item.hr == 0 ? info->SetItem(item.name, &item.value) : info->DeleteItem(item.name);
      if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    }
    return first;
  });
}

error_status_t PokeServer(handle_t, const WCHAR* user, ULONG nameType) {
  return ManagerFrame("Rpc::PokeServer", [&]() -> HRESULT {
    HRESULT hr = HostInterface<IVLServerPoke>()->Poke(user, nameType);
    // Only 0 says a server answered.
    return hr == S_OK ? S_OK : HRESULT_FROM_WIN32(kNoLogonServers);
  });
}

error_status_t AppPolicyChanged(handle_t, ULONG value, const WCHAR* name) {
  return ManagerFrame("Rpc::AppPolicyChanged",
                      [&] { return HostInterface<IVLAppPolicy>()->PolicyChanged(value, name); });
}

// The event travels as a descriptor with the request: a handle value is never taken
// from the caller's process. The descriptor is the component's once it subscribed;
// otherwise it is closed here, or by the transport when the call ends.
error_status_t SubscribeAppDataChanged(handle_t, const WCHAR* path, ULONG pid, ULONG, ULONG* cookie) {
  *cookie = 0;
  return ManagerFrame("Rpc::SubscribeAppDataChanged", [&]() -> HRESULT {
    vl::sec::TokenPtr caller = vl::sec::CurrentCaller();
    if (!caller || static_cast<ULONG>(caller->pid) != pid) return E_ACCESSDENIED;
    struct Held {
      int fd = vl::rpc::TakeCallDescriptor(0);
      ~Held() {
        if (fd >= 0) close(fd);
      }
    } event;
    if (!vl::SharedEvent::IsEventDescriptor(event.fd)) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    auto notify = HostInterface<IVLAppDataNotify>();
    vl::ThrowIfFailed(notify->Subscribe(path, static_cast<ULONG>(event.fd), cookie));
    event.fd = -1;
    return S_OK;
  });
}

error_status_t UnsubscribeAppDataChanged(handle_t, ULONG cookie) {
  return ManagerFrame("Rpc::UnsubscribeAppDataChanged", [&]() -> HRESULT {
    vl::ThrowIfFailed(HostInterface<IVLAppDataNotify>()->Unsubscribe(cookie));
    return S_OK;
  });
}

}  // namespace

void InstallSettingsManagers(rpc::Managers& m) {
  m.GetServerInfo = &GetServerInfo;
  m.SetServerInfo = &SetServerInfo;
  m.GetServerSettings = &GetServerSettings;
  m.PokeServer = &PokeServer;
  m.AppPolicyChanged = &AppPolicyChanged;
  m.SubscribeAppDataChanged = &SubscribeAppDataChanged;
  m.UnsubscribeAppDataChanged = &UnsubscribeAppDataChanged;
}

}  // namespace vlclient

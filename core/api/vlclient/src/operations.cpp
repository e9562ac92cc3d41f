// The client exports of capture and enrolment operations: the operation table of the
// process maps each handle the host issued to the operation's client callback object.
#include <unistd.h>

#include "appcallback.h"
#include "rpcclient.h"
#include "vlclient/operations.h"
#include "vlclient/rpcvlclient.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"

#define VLCLIENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace vlclient {

namespace {

constexpr ULONG kNoFinger = 0xFFFFFFFFu;
constexpr ULONG kRegistrationPriority = 2;

// How the new operation's callback object delivers its events.
struct Target {
  HWND window = nullptr;
  UINT message = 0;
  PFN_VLFP_EVENT function = nullptr;
  void* context = nullptr;
  std::shared_ptr<void> owner;  // of the context, kept by the callback object
};

// The procedure that creates the server operation, given the encoded record and packet.
using CreateCall = std::function<HRESULT(handle_t, const CHeapBlob& record, const CHeapBlob& packet, ULONG* handle)>;

HRESULT CreateOp(const char* name, ULONG priority, ULONG processId, const GUID* device, const Target& target,
                 ULONG* handle, const CreateCall& call) {
  if (!device || !handle) return E_INVALIDARG;
  return CallExport(name, true, [&](handle_t) -> HRESULT {
    vl::ComPtr<IVLInternalCallback> callback;
    HRESULT hr = vl::CreateComInstance<CVLAppCallback>(callback.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    auto* object = static_cast<CVLAppCallback*>(callback.Get());
    if (target.function)
      object->SetFunctionTarget(target.function, target.context, target.owner);
    else
      object->SetWindowTarget(target.window, target.message);
    CHeapBlob packet;
    hr = EncodeCallback(object, packet);
    if (FAILED(hr)) return hr;

    CVLSubscribeParams params;
    params.adClientLevel = priority;
    params.ProcessID = processId;
    params.SubscribeUID = *device;
    CHeapBlob record;
    params.Encode(record);

    // A binding of its own for the creation.
    CRpcClient binding;
    hr = binding.BindLocal();
    if (FAILED(hr)) return hr;
    ULONG created = 0;
    hr = call(binding.Handle(), record, packet, &created);
    if (SUCCEEDED(hr) && created != 0) {
      vl::ComPtr<IUnknown> entry;
      callback->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(entry.ReleaseAndGetAddressOf()));
      OperationTable()[created] = std::move(entry);
    }
    if (SUCCEEDED(hr)) *handle = created;
    return hr;
  });
}

vl::ComPtr<IVLInternalCallback> Listener(IUnknown* entry) {
  vl::ComPtr<IVLInternalCallback> cb;
  if (entry)
    entry->QueryInterface(vl::IidOf<IVLInternalCallback>(), reinterpret_cast<void**>(cb.ReleaseAndGetAddressOf()));
  if (!cb) vl::ThrowHr(E_UNEXPECTED);
  return cb;
}

HRESULT StartOp(const char* name, ULONG handle, ULONG finger) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport(name, true, [&](handle_t h) -> HRESULT {
    auto& table = OperationTable();
    auto it = table.find(handle);
    if (it == table.end()) return E_POINTER;
    auto cb = Listener(it->second.Get());
    HRESULT hr = cb->StartListening();
    if (FAILED(hr)) return hr;
    hr = rpc::HResultFromWire(rpc::StartOperation(h, handle, finger));
    if (FAILED(hr)) cb->StopListening();
    return hr;
  });
}

HRESULT StopOp(const char* name, ULONG handle) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport(name, true, [&](handle_t h) -> HRESULT {
    HRESULT hr = rpc::HResultFromWire(rpc::StopOperation(h, handle));
    auto& table = OperationTable();
    auto it = table.find(handle);
    if (it != table.end()) hr = Listener(it->second.Get())->StopListening();
    return hr;
  });
}

HRESULT DestroyOp(const char* name, ULONG handle) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport(name, true, [&](handle_t h) -> HRESULT {
    HRESULT hr = S_OK;
    auto& table = OperationTable();
    auto it = table.find(handle);
    if (it != table.end()) hr = Listener(it->second.Get())->StopListening();
    try {
      rpc::DestroyOperation(h, handle);
    } catch (...) {
      hr = E_UNEXPECTED;
    }
    table.erase(handle);
    return hr;
  });
}

CreateCall Acquisition(ULONG sampleType) {
  return [sampleType](handle_t h, const CHeapBlob& record, const CHeapBlob& packet, ULONG* out) {
    return rpc::HResultFromWire(
        rpc::CreateOperation(h, record.cbData, record.pbData, sampleType, packet.cbData, packet.pbData, out));
  };
}

CreateCall Registration(const WCHAR* user, ULONG nameType, ULONG authHandle) {
  return [=](handle_t h, const CHeapBlob& record, const CHeapBlob& packet, ULONG* out) {
    return rpc::HResultFromWire(rpc::CreateRegistration(h, record.cbData, record.pbData, packet.cbData,
                                                        packet.pbData, user, nameType, authHandle, out));
  };
}

ULONG OwnPid() { return static_cast<ULONG>(getpid()); }

}  // namespace

HRESULT CreateAcquisitionFor(ULONG priority, ULONG processId, const GUID* device, ULONG sampleType,
                             PFN_VLFP_EVENT function, void* context, std::shared_ptr<void> owner, ULONG* handle) {
  Target t;
  t.function = function;
  t.context = context;
  t.owner = std::move(owner);
  return CreateOp("CreateAcquisition", priority, processId, device, t, handle, Acquisition(sampleType));
}

}  // namespace vlclient

using namespace vlclient;

VLCLIENT_EXPORT HRESULT VLFPCreateAcquisition(ULONG priority, const GUID* device, ULONG sampleType, HWND window,
                                              UINT message, ULONG* handle) {
  Target t;
  t.window = window;
  t.message = message;
  return CreateOp("VLFPCreateAcquisition", priority, OwnPid(), device, t, handle, Acquisition(sampleType));
}

VLCLIENT_EXPORT HRESULT VLFPCreateAcquisitionWithCallback(ULONG priority, const GUID* device, ULONG sampleType,
                                                          PFN_VLFP_EVENT function, void* context, ULONG* handle) {
  Target t;
  t.function = function;
  t.context = context;
  return CreateOp("VLFPCreateAcquisitionWithCallback", priority, OwnPid(), device, t, handle, Acquisition(sampleType));
}

VLCLIENT_EXPORT HRESULT VLFPStartAcquisition(ULONG handle) { return StartOp("VLFPStartAcquisition", handle, kNoFinger); }
VLCLIENT_EXPORT HRESULT VLFPStopAcquisition(ULONG handle) { return StopOp("VLFPStopAcquisition", handle); }
VLCLIENT_EXPORT HRESULT VLFPDestroyAcquisition(ULONG handle) { return DestroyOp("VLFPDestroyAcquisition", handle); }

VLCLIENT_EXPORT HRESULT VLFPCreateRegistration(const GUID* device, HWND window, UINT message, const WCHAR* user,
                                               ULONG nameType, ULONG authHandle, ULONG* handle) {
  Target t;
  t.window = window;
  t.message = message;
  return CreateOp("VLFPCreateRegistration", kRegistrationPriority, OwnPid(), device, t, handle,
                  Registration(user, nameType, authHandle));
}

VLCLIENT_EXPORT HRESULT VLFPCreateRegistrationWithCallback(const GUID* device, PFN_VLFP_EVENT function, void* context,
                                                           const WCHAR* user, ULONG nameType, ULONG authHandle,
                                                           ULONG* handle) {
  Target t;
  t.function = function;
  t.context = context;
  return CreateOp("VLFPCreateRegistrationWithCallback", kRegistrationPriority, OwnPid(), device, t, handle,
                  Registration(user, nameType, authHandle));
}

VLCLIENT_EXPORT HRESULT VLFPStartRegistration(ULONG handle, ULONG finger) {
  return StartOp("VLFPStartRegistration", handle, finger);
}
VLCLIENT_EXPORT HRESULT VLFPStopRegistration(ULONG handle) { return StopOp("VLFPStopRegistration", handle); }
VLCLIENT_EXPORT HRESULT VLFPDestroyRegistration(ULONG handle) { return DestroyOp("VLFPDestroyRegistration", handle); }

VLCLIENT_EXPORT HRESULT VLFPDeleteFinger(ULONG handle, ULONG finger) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport("VLFPDeleteFinger", true,
                    [&](handle_t h) { return rpc::HResultFromWire(rpc::DeleteFinger(h, handle, finger)); });
}

VLCLIENT_EXPORT HRESULT VLFPCommitRegistrationChanges(ULONG handle) {
  if (handle == 0) return E_INVALIDARG;
  return CallExport("VLFPCommitRegistrationChanges", true, [&](handle_t) -> HRESULT {
    CRpcClient binding;
    HRESULT hr = binding.BindLocal();
    if (FAILED(hr)) return hr;
    return rpc::HResultFromWire(rpc::SaveChanges(binding.Handle(), handle));
  });
}

// The fingerprint road inside a host process, through the host's own interfaces only:
// operations from the component manager, the aggregated IVLAuthenticateOp, reader events
// handed to an operation as the multiplexor hands them, calls made under a caller token
// set as the RPC server sets it. Used by the scenario component that runs in a real host
// and by the benchmark. No test framework here.
#pragma once
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fpsynth/fpsynth.h"
#include "vlcommon/asn.h"
#include "vlcommon/cryptblob.h"
#include "vlcommon/datacallback.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/operevent.h"
#include "vlcommon/records.h"
#include "vlinterfaces/devicecontract.h"
#include "vlinterfaces/fpops.h"
#include "vlplatform/clock.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/guid.h"
#include "vlplatform/token.h"

namespace fpscenario {

using Bytes = std::vector<uint8_t>;

inline constexpr GUID kVendor = vl::GuidLiteral("3C1D0000-0000-4000-8000-00000000C0DE");
inline constexpr GUID kReader = vl::GuidLiteral("5EAD0000-0003-4001-8000-000000000001");
// The completion and failure parameters of an operation's results.
constexpr ULONG kCompleted = 4;
constexpr ULONG kFailure = 6;

// A caller of the scenario: the token the RPC server would set for this uid.
inline vl::sec::TokenPtr CallerOf(uid_t uid) {
  std::vector<gid_t> groups = {static_cast<gid_t>(uid)};
  return vl::sec::TokenForUnixIdentity(uid, static_cast<gid_t>(uid), getpid(), &groups);
}

// The client's callback: keeps every event it is sent, in order.
class CRecorder : public vl::ComClass<CRecorder, IVLDataCallback> {
 public:
  HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override {
    try {
      auto ev = std::make_unique<CVLOperEvent>(header, count, params);
      std::lock_guard<std::mutex> g(m_mutex);
      m_events.push_back(std::move(ev));
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    m_cv.notify_all();
    return S_OK;
  }
  // The value of parameter id of the first completion result at or after index from;
  // false when none came within timeoutMs. next receives the index after it.
  bool WaitCompletion(size_t from, ULONG id, ULONG& value, size_t& next, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> g(m_mutex);
    bool found = false;
    m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < m_events.size(); ++i) {
        const CVLOperEvent& e = *m_events[i];
        if (e.Header().uGroup != EVGROUP_OPERATION || e.Count() != 2) continue;
        if (e.Params()[0].EvParamID != kCompleted || e.Params()[1].EvParamID != id) continue;
        value = e.Params()[1].EvValue.ulVal;
        next = i + 1;
        found = true;
        return true;
      }
      return false;
    });
    return found;
  }
  // A registration's progress (the value of a lone PRMID_TEMPLATE result: 0 more
  // impressions needed, 1 the finger is enrolled) at or after index from: S_OK; the
  // reported failure code as an HRESULT; a time-out.
  HRESULT WaitProgress(size_t from, LONG& progress, size_t& next, int timeoutMs = 30000) {
    std::unique_lock<std::mutex> g(m_mutex);
    HRESULT hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < m_events.size(); ++i) {
        const CVLOperEvent& e = *m_events[i];
        if (e.Header().uGroup != EVGROUP_OPERATION) continue;
        if (e.Count() == 1 && e.Params()[0].EvParamID == PRMID_TEMPLATE) {
          progress = e.Params()[0].EvValue.lVal;
          hr = S_OK;
        } else if (e.Count() == 2 && e.Params()[1].EvParamID == kFailure) {
          hr = static_cast<HRESULT>(e.Params()[1].EvValue.ulVal);
          if (SUCCEEDED(hr)) hr = E_FAIL;
        } else {
          continue;
        }
        next = i + 1;
        return true;
      }
      return false;
    });
    return hr;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::unique_ptr<CVLOperEvent>> m_events;
};

// A generated raw image of a finger (500 dpi, 8 bits).
inline Bytes Impression(uint64_t finger, uint64_t impression) {
  return fpsynth::MakeRawImage(finger, impression, fpsynth::Preset::Standard, 256, 360, fpsynth::ReaderWords{});
}

// The reader's "fingerprint transferred" event with the image and the reader's record.
class CTransferred {
 public:
  explicit CTransferred(const Bytes& image) {
    m_header.VendorUID = kVendor;
    GetSystemTimeAsFileTime(&m_header.TimeStamp);
    m_header.uGroup = EVGROUP_DEVICE;
    m_header.uType = AD_FPEVENT_FINGERPRINT_TRANSFERRED;
    m_header.SessionID = -1;
    m_header.DevUID = kReader;
    CVLAsnSequence seq;
    seq.AddULong(static_cast<uint32_t>(VL_SAMPLE_TYPE_IMAGE)).AddBlob(static_cast<DWORD>(image.size()), image.data());
    seq.Encode(m_sample);
    VL_DEVICE_INFO_EX info{};
    info.DevUID = kReader;
    info.dwSensorKind = 2;
    info.dwBuild = 1;
    std::u16string(u"Scenario Vendor").copy(info.szVendor, 127);
    std::u16string(u"Scenario Reader").copy(info.szProduct, 127);
    vl::GuidToWString(kReader).copy(info.szDevUID, 127);
    m_params[0].EvParamID = PRMID_SAMPLE;
    m_params[0].EvValue.SetBlob(m_sample.cbData, m_sample.pbData);
    m_params[1].EvParamID = PRMID_DEVICE_INFO;
    m_params[1].EvValue.SetBlob(static_cast<DWORD>(sizeof info), reinterpret_cast<const uint8_t*>(&info));
  }
  HRESULT To(IUnknown* op) const {
    vl::ComPtr<IVLDataCallback> events;
    HRESULT hr = op->QueryInterface(IID_PPV_ARGS(&events));
    if (FAILED(hr)) return hr;
    return events->OnEvent(&m_header, 2, m_params);
  }

 private:
  VL_OPER_EVENT m_header{};
  CHeapBlob m_sample;
  VL_EVPARAM m_params[2];
};

// The host's interfaces a scenario uses.
struct Host {
  vl::ComPtr<ICIComponentManager2> components;
  vl::ComPtr<IVLAuthenticateOp> verification;

  HRESULT Bind(IUnknown* host) {
    HRESULT hr = host->QueryInterface(IID_PPV_ARGS(&components));
    if (SUCCEEDED(hr)) hr = host->QueryInterface(IID_PPV_ARGS(&verification));
    return hr;
  }

  // A verification credential of the caller from one captured image through a new
  // get-template operation: its credential-store handle.
  HRESULT CaptureCredential(const vl::sec::TokenPtr& caller, const Bytes& image, ULONG& handle) {
    handle = 0;
    vl::ComPtr<IUnknown> unk;
    HRESULT hr = components->GetComponent(VLTYPE_GetTemplateOp, unk.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;
    vl::ComPtr<IVLGetTemplateOp> op;
    if (FAILED(hr = unk.As(&op))) return hr;
    vl::ComPtr<CRecorder> client;
    if (FAILED(hr = vl::CreateComInstance<CRecorder>(client.ReleaseAndGetAddressOf()))) return hr;
    {
      vl::sec::CallerTokenScope as(caller, vl::sec::CallKind::Rpc);
      OP_PARAMS_SUBSCRIBE params{2, static_cast<ULONG>(getpid()), GUID{}};
      hr = op->CreateOperation(static_cast<IVLDataCallback*>(client.Get()), &params, nullptr, 0, 0,
                               VL_SAMPLE_TYPE_VERIFY);
      if (FAILED(hr)) return hr;
    }
    if (FAILED(hr = CTransferred(image).To(op.Get()))) return hr;
    size_t next = 0;
    if (!client->WaitCompletion(0, PRMID_TEMPLATE, handle, next)) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    return handle ? S_OK : E_FAIL;
  }

  HRESULT Authenticate(const vl::sec::TokenPtr& caller, ULONG handle, const std::u16string& user, ULONG nameType,
                       int& matched, Bytes& payload) {
    vl::sec::CallerTokenScope as(caller, vl::sec::CallKind::Rpc);
    CRYPTOAPI_BLOB blob{};
    matched = -1;
    HRESULT hr = verification->Authenticate(handle, user.c_str(), nameType, &matched, &blob);
    payload.assign(blob.pbData, blob.pbData + blob.cbData);
    CoTaskMemFree(blob.pbData);
    return hr;
  }
};

}  // namespace fpscenario

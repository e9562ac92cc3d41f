#include "secureregisterop.h"

#include <cstring>

#include "hostservices.h"
#include "registerop.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/obfuscate.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/multiplexor.h"
#include "vlinterfaces/outside.h"

namespace vlfingerops {

namespace {

// Reader reports of a secure enrolment (sample types of the transferred sample).
constexpr int32_t kReportCommitted = 8;
constexpr int32_t kReportMore = 9;
constexpr int32_t kReportFailed = 10;

GUID PayloadKey() { return vl::ObfuscationKey(vl::ObfuscationRole::SecureRegistration); }

}  // namespace

CVLSecureRegisterOp::CVLSecureRegisterOp() = default;

CVLSecureRegisterOp::~CVLSecureRegisterOp() { m_payload.Free(true); }

HRESULT CVLSecureRegisterOp::QueryInterfaceFallback(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!vl::GuidEquals(iid, IID_IVLRegisterOp)) return E_NOINTERFACE;
  IVLRegisterOp* p = this;
  p->AddRef();
  *ppv = p;
  return S_OK;
}

std::vector<CVLSecureRegisterOp::Entry> CVLSecureRegisterOp::Entries() {
  ObjectLock lock(*this);
  return m_entries;
}

HRESULT CVLSecureRegisterOp::SecureControl(vl::ComPtr<IADDeviceSecureControl>& out) {
  out = nullptr;
  if (!m_reader || FAILED(m_reader.As(&out)) || !out) {
    out = nullptr;
    return E_POINTER;
  }
  return S_OK;
}

void CVLSecureRegisterOp::LogResult(HRESULT result, DWORD successId, DWORD failureId) {
  m_log.LogTokenResult2(result, VL_LOG_LEVEL_AUDIT, successId, VL_LOG_LEVEL_AUDIT, failureId, m_userName.c_str(),
                        m_nameType, VL_LOG_STR_FINGERPRINT, m_haveCaller ? m_callerDomain.c_str() : nullptr,
                        m_haveCaller ? m_callerAccount.c_str() : nullptr);
}

HRESULT CVLSecureRegisterOp::CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR userName,
                                             ULONG nameType, ULONG authOperation, LONG) {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::CreateOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    if (m_created) return S_FALSE;  // bound to its first user, payload and reader
    if (!params) return E_INVALIDARG;

    vl::ComPtr<IVLOperationList> list;
    if (FAILED(HostInterface(list))) return E_POINTER;
    vl::ComPtr<IUnknown> op;
    HRESULT h = list->FindContext(authOperation, op.ReleaseAndGetAddressOf());
    if (h == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      _vlScope.Trace(0, "Authentication operation provided has not found.");
      return E_INVALIDARG;
    }
    if (FAILED(h)) return h;
    vl::ComPtr<IVLAuthOperationPayload> source;
    if (!op || FAILED(op.As(&source)) || !source) return E_POINTER;
    CComBlob payload;
    {
      CRYPTOAPI_BLOB b{0, nullptr};
      h = source->GetPayload(userName, nameType, &b);
      payload.Attach(b.cbData, b.pbData);
    }
    if (FAILED(h)) {
      payload.Free(true);
      return h;
    }
    payload.Obfuscate(PayloadKey());  // the clear copy is wiped

    vl::sec::TokenPtr caller;
    {
      CCallerImpersonation imp(nullptr, true);
      caller = vl::sec::ThreadToken();
    }
    const ULONG session = caller ? caller->sessionId : 0;
    vl::ComPtr<IADMultiplexor> multiplexor;
    if (FAILED(HostInterface(multiplexor))) return E_POINTER;
    vl::ComPtr<IUnknown> reader;
    h = multiplexor->GetDevice(session, &params->SubscribeUID, reader.ReleaseAndGetAddressOf());
    if (FAILED(h)) return h;
    if (!reader) return E_POINTER;

    h = CCommonGetTemplateOp::CreateOperation(callback, params, userName, nameType, authOperation,
                                              VL_SAMPLE_TYPE_ENROLL);
    if (h != S_OK) return h;

    m_deviceInfo = VL_DEVICE_INFO_EX{};
    m_userName = userName ? userName : u"";
    m_nameType = nameType;
    m_currentFinger = 0;
    m_session = session;
    m_reader = reader;
    m_payload.Free(true);
    m_payload.Swap(payload);
    {
      CCallerImpersonation imp(nullptr, true);
      VLLog::Caller who;
      m_callerDomain = who.Domain();
      m_callerAccount = who.Account();
      m_haveCaller = true;
    }
    vl::ComPtr<IADDevice2> device;
    if (SUCCEEDED(m_reader.As(&device)) && device) {
      VL_DEVICE_INFO_EX info{};
      if (SUCCEEDED(device->GetInfoEx(&info))) m_deviceInfo = info;
    }
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLSecureRegisterOp::StartReaderEnrollment() {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::StartReaderEnrollment");
  vl::ComPtr<IADDeviceSecureControl> control;
  HRESULT hr = SecureControl(control);
  if (FAILED(hr)) return hr;
  CComBlob clear(m_payload.Size(), m_payload.Data());
  clear.Deobfuscate(PayloadKey());
  hr = control->StartEnrollment(m_userName.c_str(), m_nameType, MaskOf(static_cast<ULONG>(m_currentFinger)), &clear);
  clear.Free(true);
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLSecureRegisterOp::SendQualityAndProgress(const GUID& devUID, LONG progress, bool& progressFailed) {
  VL_EVPARAM quality;
  quality.EvParamID = PRMID_QUALITY_CODE;
  quality.EvValue.SetULong(0);
  HRESULT kept = SendResultToClient(devUID, 1, &quality);
  VL_EVPARAM p;
  p.EvParamID = PRMID_TEMPLATE;
  p.EvValue.SetLong(progress);
  HRESULT sent = SendResultToClient(devUID, 1, &p);
  progressFailed = FAILED(sent);
  return progress == 1 && !progressFailed ? kept : sent;
}

HRESULT CVLSecureRegisterOp::HandleReport(const GUID& devUID) {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::HandleReport");
  const int32_t type = m_sample.SampleType;
  HRESULT status = 1;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    bool progressFailed = false;
    switch (type) {
      case kReportCommitted: {
        m_entries.emplace_back(kEnrolledNotSaved, static_cast<ULONG>(m_currentFinger));
        HRESULT result = SendQualityAndProgress(devUID, 1, progressFailed);
        if (progressFailed) return result;
        vl::ComPtr<IADDeviceSecureControl> control;
        HRESULT h = SecureControl(control);
        if (FAILED(h)) return h;
        control->StopEnrollment();
        return result;
      }
      case kReportMore:
        return SendQualityAndProgress(devUID, 0, progressFailed);
      case kReportFailed: {
        HRESULT code = E_FAIL;
        if (m_sample.Data.cbData == 4 && m_sample.Data.pbData) {
          int32_t v = 0;
          std::memcpy(&v, m_sample.Data.pbData, 4);
          if (v < 0) code = v;
        }
        status = code;
        return code;
      }
      default:
        return S_OK;
    }
  });
  if ((status < 0 && type == kReportFailed) || (status >= 0 && type == kReportCommitted))
    LogResult(status, VL_EVENT_ENROLL_DONE, VL_EVENT_ENROLL_FAILED);
  return hr;
}

HRESULT CVLSecureRegisterOp::HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::HandleDeviceEvents");
  ObjectLock lock(*this);
  if (!header) return E_INVALIDARG;
  if (header->uGroup == EVGROUP_OPSTATUS) {
    if (header->uType == AD_OPEVENT_SUBSCRIPTION_ACCEPTED) return StartReaderEnrollment();
    if (header->uType == AD_OPEVENT_SUBSCRIPTION_ENDED) {
      vl::ComPtr<IADDeviceSecureControl> control;
      HRESULT hr = SecureControl(control);
      return FAILED(hr) ? hr : control->StopEnrollment();
    }
  }
  HRESULT hr = CCommonGetTemplateOp::HandleDeviceEvents(header, count, params);
  if (hr != S_OK) return hr;
  _vlScope.Trace(0, "Group = %d, SubType = %d", static_cast<int>(header->uGroup), static_cast<int>(header->uType));
  if (header->uGroup == EVGROUP_DEVICEMGR && vl::GuidEquals(header->DevUID, m_deviceInfo.DevUID)) {
    _vlScope.Trace(0, "EVGROUP_DEVICEMGR ev=%d", static_cast<int>(header->uType));
    if ((header->uType == AD_DMEVENT_DEVICE_DISCONNECTED || header->uType == AD_DMEVENT_DEVICE_NOT_OPERATIONAL) &&
        m_deviceInfo.dwReserved0 != 0)
      return E_FAIL;
  }
  if (header->uGroup != EVGROUP_DEVICE || header->uType != AD_FPEVENT_FINGERPRINT_TRANSFERRED) return S_OK;
  _vlScope.Trace(0, "SubType is OK");
  return HandleReport(header->DevUID);
}

HRESULT CVLSecureRegisterOp::SetFinger(LONG finger) {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::SetFinger");
  return vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    _vlScope.Trace(0, "Finger %d", static_cast<int>(finger));
    m_currentFinger = finger;
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->first != kDeletionPending || it->second != static_cast<ULONG>(finger)) continue;
      vl::ComPtr<IADDeviceSecureControl> control;
      HRESULT hr = SecureControl(control);
      if (FAILED(hr)) return hr;
      hr = control->RemoveEnrolledFingers(m_userName.c_str(), m_nameType, MaskOf(it->second));
      if (SUCCEEDED(hr)) m_entries.erase(it);  // a failure leaves the deletion to Save
      break;
    }
    return S_OK;
  });
}

HRESULT CVLSecureRegisterOp::DeleteFinger(ULONG finger) {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::DeleteFinger");
  _vlScope.Trace(0, "Finger %d", static_cast<int>(finger));
  if (finger > 9) return E_INVALIDARG;
  return vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    m_entries.emplace_back(kDeletionPending, finger);
    return S_OK;
  });
}

HRESULT CVLSecureRegisterOp::Save() {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::Save");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    ULONG mask = 0;
    for (const Entry& e : m_entries)
      if (e.first == kDeletionPending) mask |= MaskOf(e.second);
    m_entries.clear();  // the fingers enrolled so far stay on the reader
    if (!mask) return S_OK;
    vl::ComPtr<IADDeviceSecureControl> control;
    HRESULT h = SecureControl(control);
    if (FAILED(h)) return h;
    h = control->RemoveEnrolledFingers(m_userName.c_str(), m_nameType, mask);
    LogResult(h, VL_EVENT_DELETE_DONE, VL_EVENT_DELETE_FAILED);
    return FAILED(h) ? h : S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

void CVLSecureRegisterOp::FinalRelease() {
  VL_TRACE_SCOPE("CVLSecureRegisterOp::FinalRelease");
  CCommonGetTemplateOp::Term();
  m_payload.Free(true);
  vl::Guard([&]() -> HRESULT {
    ULONG mask = 0;
    for (const Entry& e : m_entries)
      if (e.first == kEnrolledNotSaved) mask |= MaskOf(e.second);
    m_entries.clear();
    vl::ComPtr<IADDeviceSecureControl> control;
    HRESULT hr = SecureControl(control);
    if (FAILED(hr)) {
      m_reader = nullptr;
      return hr;
    }
    control->StopEnrollment();
    HRESULT removed = S_OK;
    if (mask) removed = control->RemoveEnrolledFingers(m_userName.c_str(), m_nameType, mask);
    control = nullptr;
    m_reader = nullptr;
    if (mask) LogResult(removed, VL_EVENT_DELETE_DONE, VL_EVENT_DELETE_FAILED);
    return removed;
  });
}

}  // namespace vlfingerops

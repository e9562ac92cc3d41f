#include "commongettemplateop.h"

#include "hostservices.h"
#include "vlcommon/trace.h"
#include "vlplatform/clock.h"
#include "vlplatform/security.h"

namespace vlfingerops {

namespace {

constexpr DWORD kCreateAccess = 1;

bool IsImageOutRequest(LONG type) {
  return type == VL_SAMPLE_TYPE_IMAGE || type == VL_SAMPLE_TYPE_ALL_PURPOSE ||
         type == VL_SAMPLE_TYPE_WSQ_COMPRESSED_IMAGE;
}

}  // namespace

CCommonGetTemplateOp::CCommonGetTemplateOp() = default;

CCommonGetTemplateOp::~CCommonGetTemplateOp() {
  m_pClient = nullptr;
  m_extractor = nullptr;
  m_sample.Clear();
}

HRESULT CCommonGetTemplateOp::FinalConstruct() {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::FinalConstruct");
  return S_OK;
}

void CCommonGetTemplateOp::Term() { VL_TRACE_SCOPE("CCommonGetTemplateOp::Term"); }

HRESULT CCommonGetTemplateOp::QueryInterfaceFallback(REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT CCommonGetTemplateOp::CreateDefaultSecurityDescriptor(ULONG priority) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::CreateDefaultSecurityDescriptor");
  // Entries of an earlier attempt do not carry over to this one.
  HRESULT hr = SetDacl(vl::sec::Acl{});
  if (SUCCEEDED(hr)) hr = AddAllowedAce(vl::sec::wk::Administrators(), kCreateAccess);
  if (SUCCEEDED(hr)) hr = AddAllowedAce(vl::sec::wk::LocalSystem(), kCreateAccess);
  if (SUCCEEDED(hr) && priority != 1) hr = AddAllowedAce(vl::sec::wk::Everyone(), kCreateAccess);
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CCommonGetTemplateOp::CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR, ULONG,
                                              ULONG, LONG sampleType) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::CreateOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    if (m_created) return S_FALSE;
    if (!params) return E_INVALIDARG;
    const ULONG priority = params->adClientLevel;
    _vlScope.Trace(0, "Request to create operation with Priority %d", static_cast<int>(priority));
    CreateDefaultSecurityDescriptor(priority);  // the access check decides
    HRESULT h = AccessCheck2(nullptr, kCreateAccess, nullptr);
    if (FAILED(h)) return h;

    const LONG type = sampleType == 0 ? VL_SAMPLE_TYPE_IMAGE : sampleType;
    _vlScope.Trace(0, "Request for sample with type %d", static_cast<int>(type));
    if (IsImageOutRequest(type)) {
      _vlScope.Trace(0, "Somebody try to get image out to client process space.");
      if (ReadPolicyLong(u"AllowFPRedirect") == 0) {
        _vlScope.Trace(0, "Getting image out is not allowed by GPO.");
        return E_ACCESSDENIED;
      }
    }

    vl::ComPtr<IVLDataCallback> client;
    if (callback && (FAILED(callback->QueryInterface(IID_PPV_ARGS(&client))) || !client)) return E_NOINTERFACE;

    if (type != VL_SAMPLE_TYPE_IMAGE) {
      _vlScope.Trace(0, "Need to initialize toolkit.");
      m_extractor = nullptr;
      vl::ComPtr<IVLFPEngine> engine;
      h = HostInterface(engine);
      if (FAILED(h)) return h;
      vl::ComPtr<IVLFPExtractor> extractor;
      h = engine->CreateExtractor(extractor.ReleaseAndGetAddressOf());
      if (FAILED(h)) return h;
      if (!extractor) return E_POINTER;
      m_extractor = extractor;
      _vlScope.Trace(0, "toolkit initialized");
    }

    m_requestedType = type;
    m_pClient = client;
    _vlScope.Trace(0, "m_pClient = 0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_pClient.Get())));
    m_created = true;
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CCommonGetTemplateOp::OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::OnEvent");
  HRESULT hr = vl::Guard([&] { return HandleDeviceEvents(header, count, params); });
  if (FAILED(hr)) {
    const HRESULT failure = hr;
    hr = vl::Guard([&]() -> HRESULT {
      ObjectLock lock(*this);
      VL_EVPARAM report[2];
      report[0].EvParamID = PRMID_COMPLETED;
      report[0].EvValue.SetLong(0);
      report[1].EvParamID = PRMID_FAILURE;
      report[1].EvValue.SetULong(static_cast<ULONG>(failure));
      return SendResultToClient(header ? header->DevUID : GUID{}, 2, report);
    });
  }
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CCommonGetTemplateOp::HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count,
                                                 const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::HandleDeviceEvents");
  ObjectLock lock(*this);
  if (!header || (count && !params)) return E_INVALIDARG;
  const bool transferred = header->uGroup == EVGROUP_DEVICE && header->uType == AD_FPEVENT_FINGERPRINT_TRANSFERRED;

  HRESULT hr;
  if (transferred) {
    if (ReadPolicyLong(u"AllowImageOut") != 0) {
      _vlScope.Trace(0, "Allow fp image out!!!");
      hr = SendEventToClient(header, count, params);
    } else if (count >= 2 && params[1].EvParamID == PRMID_DEVICE_INFO && params[1].EvValue.VarType == VLVAR_BLOB) {
      _vlScope.Trace(0, "Dev Info came...");
      hr = SendEventToClient(header, 1, &params[1]);
    } else {
      hr = SendEventToClient(header, 0, nullptr);
    }
  } else {
    hr = SendEventToClient(header, count, params);
  }
  if (FAILED(hr)) return hr;

  if (header->uGroup == EVGROUP_DEVICEMGR) {
    _vlScope.Trace(0, "EVGROUP_DEVICEMGR ev=%d", static_cast<int>(header->uType));
  } else if (header->uGroup == EVGROUP_DEVICE) {
    _vlScope.Trace(0, "EVGROUP_DEVICE ev=%d", static_cast<int>(header->uType));
    switch (header->uType) {
      case AD_FPEVENT_FINGER_TOUCHED:
        _vlScope.Trace(0, "event FINGER TOUCHED");
        break;
      case AD_FPEVENT_FINGER_GONE:
        _vlScope.Trace(0, "event FINGER GONE");
        break;
      case AD_FPEVENT_SAMPLE_QUALITY:
        _vlScope.Trace(0, "event IMAGE_QUALITY_NOT_GOOD_ENOUGH");
        break;
      case 15:
        _vlScope.Trace(0, "event LIFT_FINGER");
        break;
      case AD_FPEVENT_FINGERPRINT_TRANSFERRED:
        _vlScope.Trace(0, "event FINGERPRINT_TRANSFERRED");
        break;
      default:
        break;
    }
  }
  if (!transferred) return S_OK;

  m_sample.Clear();
  if (count < 1 || params[0].EvValue.VarType != VLVAR_BLOB || params[0].EvValue.blob.cbData == 0 ||
      !params[0].EvValue.blob.pbData)
    return S_OK;
  const CRYPTOAPI_BLOB captured{params[0].EvValue.blob.cbData, params[0].EvValue.blob.pbData};
  m_qualityCode = kNoQualityCode;
  hr = ConvertSample(header, captured);
  _vlScope.Trace(0, "conversion to clear sample done");
  if (m_qualityCode != kNoQualityCode) {
    VL_EVPARAM quality;
    quality.EvParamID = PRMID_QUALITY_CODE;
    quality.EvValue.SetULong(m_qualityCode);
    HRESULT sent = SendResultToClient(header->DevUID, 1, &quality);
    if (FAILED(sent)) return sent;
  }
  return hr;
}

HRESULT CCommonGetTemplateOp::SendEventToClient(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::SendEventToClient");
  if (!m_pClient) return S_FALSE;
  HRESULT hr = m_pClient->OnEvent(header, count, params);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CCommonGetTemplateOp::SendResultToClient(const GUID& devUID, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CCommonGetTemplateOp::SendResultToClient");
  VL_OPER_EVENT header{};
  header.VendorUID = VL_BIO_FORMAT_OWNER;
  GetSystemTimeAsFileTime(&header.TimeStamp);
  header.uGroup = EVGROUP_OPERATION;
  header.uType = 0;
  header.SessionID = 0;
  header.DevUID = devUID;
  return SendEventToClient(&header, count, params);
}

}  // namespace vlfingerops

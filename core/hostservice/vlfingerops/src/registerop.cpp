#include "registerop.h"

#include <optional>

#include "authenticateop.h"
#include "hostservices.h"
#include "registration.h"
#include "samplelayout.h"
#include "vlcommon/payload.h"
#include "vlcommon/trace.h"
#include "vlfingerops/helpers/sidtranslate.h"
#include "vlfingerops/helpers/usercredentials.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/comenum.h"

namespace vlfingerops {

namespace {

constexpr DWORD kPurgeWaitMs = 10000;
constexpr DWORD kBioTypeFingerprint = 2;

// The feature set inside a converted sample's data (an encoded, scrambled VL_BIO_SAMPLE),
// unscrambled. S_FALSE when it is no fingerprint sample.
HRESULT OpenFeatureSet(const BYTE* data, DWORD cb, CVLBioSample& out) {
  const CRYPTOAPI_BLOB b{cb, const_cast<BYTE*>(data)};
  HRESULT hr = out.Decode(&b);
  if (FAILED(hr)) return hr;
  if (out.Header.dwBiometricType != kBioTypeFingerprint) return S_FALSE;
  out.Unprotect();
  return S_OK;
}

}  // namespace

// ---- Pending list ---------------------------------------------------------------------

CTemplateObject::CTemplateObject(LONG s, LONG f, const CRYPTOAPI_BLOB& d) {
  state = s;
  finger = f;
  data = CRYPTOAPI_BLOB{0, nullptr};
  CHeapBlob copy(d.cbData, d.pbData);
  data.cbData = copy.Size();
  data.pbData = copy.Detach();
}

CTemplateObject& CTemplateObject::operator=(const CTemplateObject& o) {
  if (this == &o) return *this;
  CHeapBlob copy(o.data.cbData, o.data.pbData);
  CHeapBlob old;
  old.Attach(data.cbData, data.pbData);
  state = o.state;
  finger = o.finger;
  data.cbData = copy.Size();
  data.pbData = copy.Detach();
  return *this;
}

CTemplateObject::~CTemplateObject() {
  CHeapBlob old;
  old.Attach(data.cbData, data.pbData);
  old.Free(true);
}

void CTemplateObject::Encode(CHeapBlob& out) const {
  CVLAsnSequence seq;
  seq.AddULong(static_cast<uint32_t>(state)).AddULong(static_cast<uint32_t>(finger)).AddBlob(data.cbData, data.pbData);
  if (!seq.Encode(out)) vl::ThrowHr(E_OUTOFMEMORY);
}

void CTemplateStorage::Add(LONG state, LONG finger, const CRYPTOAPI_BLOB& data) {
  std::lock_guard<std::mutex> g(m_lock);
  m_items.emplace_back(state, finger, data);
}

int CTemplateStorage::Find(LONG finger) const {
  std::lock_guard<std::mutex> g(m_lock);
  for (size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].finger == finger) return static_cast<int>(i);
  return -1;
}

LONG CTemplateStorage::StateAt(int index) const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_items.at(static_cast<size_t>(index)).state;
}

void CTemplateStorage::RemoveAt(int index) {
  std::lock_guard<std::mutex> g(m_lock);
  if (index >= 0 && static_cast<size_t>(index) < m_items.size()) m_items.erase(m_items.begin() + index);
}

void CTemplateStorage::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_items.clear();
}

size_t CTemplateStorage::Count() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_items.size();
}

std::vector<CTemplateObject> CTemplateStorage::Entries() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_items;
}

void CTemplateObjects::Encode(CHeapBlob& out) const {
  CVLAsnSequence list;
  for (const CTemplateObject& e : m_entries) {
    CHeapBlob one;
    e.Encode(one);
    list.AddEncoded(one);
  }
  if (!list.Encode(out)) vl::ThrowHr(E_OUTOFMEMORY);
}

void EncodeEmptyTemplate(CHeapBlob& out) {
  CVLBioSample s;
  s.Header.dwTypeId = 3;
  s.Header.dwBiometricType = kBioTypeFingerprint;
  s.Header.InstanceId = GUID{};
  s.Header.FormatOwner = VL_BIO_FORMAT_OWNER;
  s.Header.dwVersion = 0x30000;
  s.SampleType = VL_SAMPLE_TYPE_REG;
  s.Encode(out);
}

// ---- The operation --------------------------------------------------------------------

CVLRegisterOp::CVLRegisterOp() : m_purge(this) {}

CVLRegisterOp::~CVLRegisterOp() {
  // The purge may still run on the work pool; the queue waits for it first.
  m_purge.WaitIdle(kPurgeWaitMs);
  m_payload.Free(true);
}

HRESULT CVLRegisterOp::FinalConstruct() {
  VL_TRACE_SCOPE("CVLRegisterOp::FinalConstruct");
  HRESULT hr = CCommonGetTemplateOp::FinalConstruct();
  if (FAILED(hr)) return hr;
  return vl::Guard([&] { m_registration = std::make_unique<CVLRegistration>(); });
}

void CVLRegisterOp::FinalRelease() { CCommonGetTemplateOp::Term(); }

HRESULT CVLRegisterOp::QueryInterfaceFallback(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IUnknown* p = nullptr;
  if (vl::GuidEquals(iid, IID_IVLRegisterOp))
    p = static_cast<IVLRegisterOp*>(this);
  else if (vl::GuidEquals(iid, vl::IidOf<IVLComponentInit>()))
    p = static_cast<IVLComponentInit*>(this);
  if (!p) return E_NOINTERFACE;
  p->AddRef();
  *ppv = p;
  return S_OK;
}

HRESULT CVLRegisterOp::GetUserPayload(const WCHAR* userName, ULONG nameType, ULONG authOperation, CComBlob& payload,
                                      bool& authenticated) {
  VL_TRACE_SCOPE("CVLRegisterOp::GetUserPayload");
  authenticated = false;
  payload.Free(true);
  HRESULT hr;
  if (authOperation) {
    vl::ComPtr<IVLOperationList> list;
    if (FAILED(HostInterface(list))) return E_POINTER;
    vl::ComPtr<IUnknown> op;
    hr = list->FindContext(authOperation, op.ReleaseAndGetAddressOf());
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
      _vlScope.Trace(0, "Authentication operation provided has not been found.");
      return E_INVALIDARG;
    }
    if (FAILED(hr)) return hr;
    vl::ComPtr<IVLAuthOperationPayload> source;
    if (!op || FAILED(op.As(&source)) || !source) return E_POINTER;
    CRYPTOAPI_BLOB b{0, nullptr};
    hr = source->GetPayload(userName, nameType, &b);
    if (SUCCEEDED(hr) && b.cbData && b.pbData) {
      payload.Attach(b.cbData, b.pbData);
      authenticated = true;
      return S_OK;
    }
    CoTaskMemFree(b.pbData);
    _vlScope.TraceResult("GetPayload", hr);
  }
  // No authentication gave this user's payload: the caller must be entitled to the user
  // before a cached payload is read or a new one made.
  hr = CheckCallerForUser(userName, nameType);
  if (FAILED(hr)) return hr;

  vl::ComPtr<IVLUsers> users;
  if (FAILED(HostInterface(users))) return E_POINTER;
  vl::ComPtr<IUnknown> user;
  users->GetUser(userName, nameType, user.ReleaseAndGetAddressOf());
  vl::ComPtr<IVLUserPayload> cached;
  if (user && SUCCEEDED(user.As(&cached)) && cached) {
    CRYPTOAPI_BLOB b{0, nullptr};
    if (SUCCEEDED(cached->GetPayload(&b)) && b.cbData && b.pbData) {
      payload.Attach(b.cbData, b.pbData);
      return S_OK;
    }
    CoTaskMemFree(b.pbData);
  }
  CHeapBlob generated, publicKey, symmetricKey;
  hr = ::GeneratePayload(generated, publicKey, symmetricKey);
  symmetricKey.Free(true);
  if (FAILED(hr)) return hr;
  payload.Set(generated.Size(), generated.Data());
  generated.Free(true);
  return S_OK;
}

HRESULT CVLRegisterOp::CheckCallerForUser(const WCHAR* userName, ULONG nameType) {
  VL_TRACE_SCOPE("CVLRegisterOp::CheckCallerForUser");
  vl::sec::TokenPtr caller;
  {
    CCallerImpersonation imp(nullptr, true);
    caller = vl::sec::ThreadToken();
  }
  if (!caller) return E_ACCESSDENIED;
  if (caller->IsSystem() || caller->IsAdministrator()) return S_OK;
  std::u16string sid;
  HRESULT hr = vlfphelpers::TranslateToSID(userName, nameType, sid);
  if (SUCCEEDED(hr) && !sid.empty()) {
    std::optional<vl::sec::Sid> named = vl::sec::Sid::Parse(std::u16string_view(sid));
    if (named && *named == caller->user) return S_OK;
  }
  _vlScope.Trace(0, "The caller is not entitled to enrol for this user.");
  return E_ACCESSDENIED;
}

HRESULT CVLRegisterOp::CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR userName,
                                       ULONG nameType, ULONG authOperation, LONG) {
  VL_TRACE_SCOPE("CVLRegisterOp::CreateOperation");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    if (m_created) return S_FALSE;  // the first user and payload stay
    CComBlob payload;
    bool authenticated = false;
    HRESULT h = GetUserPayload(userName, nameType, authOperation, payload, authenticated);
    if (FAILED(h)) return h;
    m_userName = userName ? userName : u"";
    m_nameType = nameType;
    m_payload.Free(true);
    m_payload.Swap(payload);
    h = CCommonGetTemplateOp::CreateOperation(callback, params, userName, nameType, authOperation,
                                              VL_SAMPLE_TYPE_ENROLL);
    if (FAILED(h)) {
      m_userName.clear();
      m_nameType = 0;
      m_payload.Free(true);
    }
    return h;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLRegisterOp::SetFinger(LONG finger) {
  VL_TRACE_SCOPE("CVLRegisterOp::SetFinger");
  return vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    _vlScope.Trace(0, "Finger %d", static_cast<int>(finger));
    m_currentFinger = finger;
    if (m_registration) m_registration->StartEnrollment();
    return S_OK;
  });
}

HRESULT CVLRegisterOp::DeleteFinger(ULONG finger) {
  VL_TRACE_SCOPE("CVLRegisterOp::DeleteFinger");
  _vlScope.Trace(0, "Finger %d", static_cast<int>(finger));
  if (finger > 9) return E_INVALIDARG;
  return vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    const int at = m_templates.Find(static_cast<LONG>(finger));
    if (at >= 0) {
      if (m_templates.StateAt(at) == VL_TEMPLATE_DELETE) return S_FALSE;
      m_templates.RemoveAt(at);  // a template of this operation, never stored
      return S_FALSE;
    }
    CHeapBlob empty;
    EncodeEmptyTemplate(empty);
    m_templates.Add(VL_TEMPLATE_DELETE, static_cast<LONG>(finger), empty);
    return S_OK;
  });
}

HRESULT CVLRegisterOp::SendProgress(const GUID& devUID, LONG value) {
  VL_EVPARAM p;
  p.EvParamID = PRMID_TEMPLATE;
  p.EvValue.SetLong(value);
  return SendResultToClient(devUID, 1, &p);
}

// The finished template of finger into the pending list; added false when the enroller
// gave none.
HRESULT CVLRegisterOp::AddTemplate(LONG finger, const GUID&, bool& added) {
  VL_TRACE_SCOPE("CVLRegisterOp::AddTemplate");
  added = false;
  CVLBioSample templ;
  HRESULT hr = m_registration->GetEncodedRegTemplate(static_cast<ULONG>(finger), &templ);
  if (FAILED(hr)) return hr;
  if (hr != S_OK || !templ.Data.pbData || !templ.Data.cbData) return S_OK;
  _vlScope.Trace(0, "Finger %d added successfully.", static_cast<int>(finger));
  templ.Protect();
  CHeapBlob encoded;
  templ.Encode(encoded);
  m_templates.Add(VL_TEMPLATE_STORE, finger, encoded);
  added = true;
  return S_OK;
}

HRESULT CVLRegisterOp::HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) {
  VL_TRACE_SCOPE("CVLRegisterOp::HandleDeviceEvents");
  ObjectLock lock(*this);
  HRESULT hr = CCommonGetTemplateOp::HandleDeviceEvents(header, count, params);
  if (hr != S_OK) return hr;
  _vlScope.Trace(0, "Group = %d, SubType = %d", static_cast<int>(header->uGroup), static_cast<int>(header->uType));
  if (header->uGroup != EVGROUP_DEVICE || header->uType != AD_FPEVENT_FINGERPRINT_TRANSFERRED) return S_OK;
  _vlScope.Trace(0, "SubType is OK");
  if (!m_registration) return E_UNEXPECTED;
  const GUID& dev = header->DevUID;

  if (m_sample.SampleType == VL_SAMPLE_TYPE_ENROLL) {
    CVLBioSample features;
    hr = OpenFeatureSet(m_sample.Data.pbData, m_sample.Data.cbData, features);
    if (FAILED(hr)) return hr;
    if (hr != S_OK) return S_OK;
    hr = m_registration->AddToRegister(static_cast<ULONG>(m_currentFinger), &features);
    if (FAILED(hr)) return hr;
    if (hr == S_FALSE) return SendProgress(dev, 0);
    bool added = false;
    hr = AddTemplate(m_currentFinger, dev, added);
    if (FAILED(hr) || !added) return S_OK;
    hr = SendProgress(dev, 1);
    return FAILED(hr) ? hr : S_OK;
  }

  if (m_sample.SampleType == VL_SAMPLE_TYPE_FTRS_MULTI_FINGERS) {
    std::vector<VLMultiSampleEntry> entries;
    hr = DecodeMultiSample(m_sample.Data.pbData, m_sample.Data.cbData, entries);
    if (FAILED(hr)) return hr;
    _vlScope.Trace(0, "Num fingers %d", static_cast<int>(entries.size()));
    bool complete = true;
    for (size_t i = 0; i < entries.size(); ++i) {
      const LONG finger = entries[i].finger == -1 ? m_currentFinger + static_cast<LONG>(i) : entries[i].finger;
      CVLBioSample features;
      hr = OpenFeatureSet(entries[i].data.pbData, entries[i].data.cbData, features);
      if (FAILED(hr)) return hr;
      if (hr != S_OK) continue;
      hr = m_registration->AddToRegister(static_cast<ULONG>(finger), &features);
      if (FAILED(hr)) return hr;
      if (hr == S_FALSE) {
        complete = false;
        continue;
      }
      bool added = false;
      hr = AddTemplate(finger, dev, added);
      if (FAILED(hr)) return hr;
    }
    hr = SendProgress(dev, complete ? 1 : 0);
    if (complete) return FAILED(hr) ? hr : S_OK;
    return hr;
  }
  return S_FALSE;
}

HRESULT CVLRegisterOp::SaveRemotely() {
  VL_TRACE_SCOPE("CVLRegisterOp::SaveRemotely");
  vl::ComPtr<IvlhostprocConnections2> connections;
  if (FAILED(HostInterface(connections))) {
    _vlScope.Trace(0, "can't create the instance of IvlhostprocConnections2 ...");
    return E_POINTER;
  }
  vl::ComPtr<IUnknown> server;
  FILETIME serverTime{};
  HRESULT hr = connections->GetServerByUserName(m_userName.c_str(), m_nameType, server.ReleaseAndGetAddressOf(),
                                                &serverTime);
  if (hr == VL_E_SERVER_UNREACHABLE) return VL_E_NO_SERVER;  // no logon server
  if (FAILED(hr)) return hr;

  CCallerImpersonation imp(nullptr, true);
  vl::ComPtr<IVLServerCredentials> credentials;
  if (!server || FAILED(server.As(&credentials)) || !credentials) return E_POINTER;
  CHeapBlob list;
  CTemplateObjects(m_templates.Entries()).Encode(list);
  CHeapBlob signedCredentials;
  hr = ::CreateUserCredentials(m_userName.c_str(), m_nameType, &list, &m_payload, &serverTime,
                                          signedCredentials);
  if (FAILED(hr)) return hr;
  CRYPTOAPI_BLOB none{0, nullptr}, out{0, nullptr};
  hr = credentials->Save(&VL_FP_CREDENTIAL_TYPE, m_userName.c_str(), m_nameType, &list, &signedCredentials, &none,
                         &out);
  CoTaskMemFree(out.pbData);
  return hr;
}

HRESULT CVLRegisterOp::SaveLocally(bool& deletionDone, HRESULT& deletionResult, bool& storeDone,
                                   HRESULT& storeResult) {
  VL_TRACE_SCOPE("CVLRegisterOp::SaveLocally");
  vl::ComPtr<IVLUsers> users;
  if (FAILED(HostInterface(users))) return E_POINTER;
  vl::ComPtr<IUnknown> user;
  HRESULT hr = users->GetUser(m_userName.c_str(), m_nameType, user.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  vl::ComPtr<IVLUserFingerprints> fingerprints;
  if (!user || FAILED(user.As(&fingerprints)) || !fingerprints) return E_POINTER;
  for (const CTemplateObject& e : m_templates.Entries()) {
    if (e.state == VL_TEMPLATE_DELETE) {
      deletionDone = true;
      HRESULT h = fingerprints->DeleteFingerprint(e.finger);
      if (FAILED(h)) deletionResult = h;
    } else if (e.state == VL_TEMPLATE_STORE || e.state == VL_TEMPLATE_STORE2) {
      storeDone = true;
      CVLBioSample templ;
      HRESULT h = templ.Decode(&e.data);
      CHeapBlob clear;
      if (SUCCEEDED(h)) {
        templ.Unprotect();
        templ.Encode(clear);
        h = fingerprints->SetFingerprint(e.finger, &clear);
      }
      clear.Free(true);
      if (FAILED(h)) storeResult = h;
    }
  }
  vl::ComPtr<IVLUserPayload> payload;
  if (FAILED(user.As(&payload)) || !payload) return E_POINTER;
  hr = payload->SetPayload(&m_payload);
  if (FAILED(hr)) return hr;
  vl::ComPtr<IVLUserCache> cache;
  if (FAILED(HostInterface(cache))) return E_POINTER;
  if (cache->UserChanged(m_userName.c_str(), m_nameType) == 1) {
    hr = cache->AddUser(payload.Get());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CVLRegisterOp::Save() {
  VL_TRACE_SCOPE("CVLRegisterOp::Save");
  bool deletionDone = false, storeDone = false;
  HRESULT deletionResult = S_OK, storeResult = S_OK;
  HRESULT result = S_OK;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    if (m_templates.Count() == 0) return S_FALSE;
    const bool local = CVLAuthenticateOp::IsLocalUser(m_userName.c_str(), m_nameType);
    LONG mode = CVLAuthenticateOp::GetStorageMode();
    if (!local && mode != 2) {
      HRESULT h = SaveRemotely();
      if (FAILED(h)) {
        _vlScope.TraceResult("SaveRemotely", h);
        m_templates.Clear();
        return h;
      }
      vl::ComPtr<IVLFPEngine> engine;
      VLEngineInfo info{};
      if (SUCCEEDED(HostInterface(engine)) && SUCCEEDED(engine->GetEngineInfo(&info)) &&
          vl::GuidEquals(info.VendorID, VL_SERVER_ONLY_FORMAT))
        mode = 1;
    }
    if (local || mode != 1) {
      HRESULT h = SaveLocally(deletionDone, deletionResult, storeDone, storeResult);
      if (FAILED(h)) {
        _vlScope.Trace(0, "Local saving is failed, error is 0x%X", static_cast<unsigned>(h));
        if (local) return h;  // the pending list stays
        result = S_FALSE;
      }
    }
    _vlScope.Trace(0, "Saving is succeeded, lets clear data in memory...");
    m_templates.Clear();
    return result;
  });
  if (deletionDone)
    m_log.LogTokenResult(deletionResult, VL_LOG_LEVEL_AUDIT, VL_EVENT_DELETE_DONE, VL_LOG_LEVEL_AUDIT,
                         VL_EVENT_DELETE_FAILED, m_userName.c_str(), m_nameType, VL_LOG_STR_FINGERPRINT, false);
  if (storeDone)
    m_log.LogTokenResult(storeResult, VL_LOG_LEVEL_AUDIT, VL_EVENT_ENROLL_DONE, VL_LOG_LEVEL_AUDIT, VL_EVENT_ENROLL_FAILED,
                         m_userName.c_str(), m_nameType, VL_LOG_STR_FINGERPRINT, false);
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLRegisterOp::Init() {
  VL_TRACE_SCOPE("CVLRegisterOp::Init");
  vl::Guard([&]() -> HRESULT {
    ObjectLock lock(*this);
    if (CVLAuthenticateOp::GetStorageMode() == 1) {
      _vlScope.Trace(0, "Local storage prohibited. Let's clean it.");
      return m_purge.Start();
    }
    return S_OK;
  });
  return S_OK;
}

HRESULT CVLRegisterOp::Term() {
  VL_TRACE_SCOPE("CVLRegisterOp::Term");
  m_purge.WaitIdle(kPurgeWaitMs);
  return S_OK;
}

void CVLRegisterOp::UserWorkItemCallback() {
  VL_TRACE_SCOPE("CVLRegisterOp::UserWorkItemCallback");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    vl::ComPtr<IVLUsers> users;
    if (FAILED(HostInterface(users))) return E_POINTER;
    vl::ComPtr<IUnknown> list;
    HRESULT h = users->EnumUserSids(list.ReleaseAndGetAddressOf());
    if (FAILED(h)) return h;
    vl::ComPtr<IEnumString> names;
    if (!list || FAILED(list.As(&names)) || !names) return E_POINTER;
    for (;;) {
      WCHAR* name = nullptr;
      ULONG fetched = 0;
      if (names->Next(1, &name, &fetched) != S_OK || !fetched) return S_OK;
      vl::ComPtr<IUnknown> user;
      h = users->GetUser(name, VL_USER_NAME_SID, user.ReleaseAndGetAddressOf());
      CoTaskMemFree(name);
      if (FAILED(h) || !user) continue;
      vl::ComPtr<IVLUserFingerprints> fingerprints;
      vl::ComPtr<IVLUserData> data;
      if (FAILED(user.As(&fingerprints)) || !fingerprints) return E_POINTER;
      fingerprints->DropFingerprints();
      if (FAILED(user.As(&data)) || !data) return E_POINTER;
      data->DeleteData(u"UserPayload");
    }
  });
  _vlScope.TraceResult("", hr);
}

}  // namespace vlfingerops

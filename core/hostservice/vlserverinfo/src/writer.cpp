// CPolicyWriter: writes of local machine values and their audit events.
#include "writer.h"

#include "gpo.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"
#include "workgroup.h"

namespace vlsi {

namespace {

// Audit event identifiers.
constexpr DWORD kEvSetOk = 0x0110040B;
constexpr DWORD kEvSetFailed = 0x8110040A;
constexpr DWORD kEvDeleteOk = 0x01100409;
constexpr DWORD kEvDeleteFailed = 0x81100408;

bool IsEmpty(const WCHAR* s) { return !s || !*s; }

// Opens or creates SOFTWARE\Veltrane\Policies with the subkey part of name appended.
LSTATUS CreatePolicyKey(vl::RegKey& out, std::u16string_view name, std::u16string_view& valueName) {
  std::u16string path = kLocalKey;
  size_t bs = name.rfind(u'\\');
  valueName = name;
  if (bs != std::u16string_view::npos) {
    path += u'\\';
    path += name.substr(0, bs);
    valueName = name.substr(bs + 1);
  }
  return vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ | vl::KEY_WRITE, out);
}

// A missing key or value is no failure of a deletion.
bool IsMissing(LSTATUS st) { return st == ERROR_FILE_NOT_FOUND || st == ERROR_PATH_NOT_FOUND; }

}  // namespace

HRESULT CPolicyWriter::ReadOld(const WCHAR* name, VL_SERVER_VALUE& out, HRESULT& status) {
  VL_SERVER_INFO_EX req{name, S_OK, {}};
  HRESULT hr = m_query.GetInfo(1, &req);
  out = VL_SERVER_VALUE{};
  if (FAILED(hr)) {
    status = hr;
    return hr;
  }
  status = req.hr;
  out = req.value;
  return S_OK;
}

void CPolicyWriter::LogServerInfoResult(HRESULT hr, const WCHAR* name, DWORD oldValue, DWORD newValue) {
  std::u16string n = name;
  std::u16string oldText = ShownString(n, vl::FormatW(u"%u", oldValue));
  std::u16string newText = ShownString(n, vl::FormatW(u"%u", newValue));
  LogServerInfoResult2(hr, kEvSetOk, kEvSetFailed, name, oldText.c_str(), newText.c_str());
}

void CPolicyWriter::LogServerInfoResult2(HRESULT hr, DWORD okId, DWORD failId, const WCHAR* name, const WCHAR* oldText,
                                         const WCHAR* newText) {
  VL_TRACE_SCOPE("CServerInfo::LogServerInfoResult");
  vl::Guard([&] {
    VLLog::LogEvent ev(VL_LOG_LEVEL_AUDIT, FAILED(hr) ? failId : okId);
    ev.Add(name);
    if (oldText) ev.Add(oldText);
    if (newText) ev.Add(newText);
    {
      // The caller insert names the caller: taken while impersonating it.
      CCallerImpersonation imp(nullptr, true);
      VLLog::Caller caller;
      imp.RevertAndClear();
      ev.Add(caller);
    }
    if (FAILED(hr)) ev.Add(VLLog::GetErrorMessage(hr));
    std::lock_guard<std::mutex> g(m_logLock);
    return m_log.Log(ev);
  });
}

HRESULT CPolicyWriter::SetItemLong(const WCHAR* name, LONG value) {
  VL_TRACE_SCOPE("CServerInfo::SetItemLong");
  if (IsEmpty(name)) return E_INVALIDARG;
  LONG oldValue = 0;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT check = m_security.AccessCheck2(nullptr, 2, nullptr);
    if (FAILED(check)) return check;
    HRESULT old = m_query.GetItemLong(name, &oldValue);
    vl::RegKey key;
    std::u16string_view valueName;
    vl::ThrowIfWin32(CreatePolicyKey(key, name, valueName));
    vl::ThrowIfWin32(key.SetDword(valueName, static_cast<DWORD>(value)));
    if (old < 0 || (old == S_FALSE && oldValue != value)) {
      _vlScope.Trace(0, "Value was changed, notify other components");
      m_notifier.NotifyLocalPolicyChange(name);
    }
    return S_OK;
  });
  LogServerInfoResult(hr, name, static_cast<DWORD>(oldValue), static_cast<DWORD>(value));
  _vlScope.TraceResult("SetItemLong", hr);
  return hr;
}

HRESULT CPolicyWriter::SetItemString(const WCHAR* name, const WCHAR* value) {
  VL_TRACE_SCOPE("CServerInfo::SetItemString");
  if (IsEmpty(name) || !value) return E_INVALIDARG;
  WCHAR* oldValue = nullptr;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT check = m_security.AccessCheck2(nullptr, 2, nullptr);
    if (FAILED(check)) return check;
    HRESULT old = m_query.GetItemString(name, &oldValue);
    vl::RegKey key;
    std::u16string_view valueName;
    vl::ThrowIfWin32(CreatePolicyKey(key, name, valueName));
    vl::ThrowIfWin32(key.SetString(valueName, value, vl::REG_SZ));
    if (old < 0 || (old == S_FALSE && !vl::EqualsNoCase(oldValue ? oldValue : u"", value))) {
      _vlScope.Trace(0, "Value was changed, notify other components");
      m_notifier.NotifyLocalPolicyChange(name);
    }
    return S_OK;
  });
  std::u16string n = name;
  std::u16string oldText = ShownString(n, oldValue ? oldValue : u"");
  std::u16string newText = ShownString(n, value);
  LogServerInfoResult2(hr, kEvSetOk, kEvSetFailed, name, oldValue ? oldText.c_str() : nullptr, newText.c_str());
  CoTaskMemFree(oldValue);
  _vlScope.TraceResult("SetItemString", hr);
  return hr;
}

HRESULT CPolicyWriter::SetItem(const WCHAR* name, const VL_SERVER_VALUE* value) {
  VL_TRACE_SCOPE("CServerInfo::SetItem");
  if (!value || IsEmpty(name)) return E_INVALIDARG;
  std::u16string_view bare = name;
  std::u16string_view prefixed;
  if (BareAuthName(name, prefixed)) bare = prefixed;
  if (!vlpolicy::IsAuthPolicyName(bare)) {
    HRESULT hr;
    switch (value->type) {
      case VL_VALUE_STRING:
        return SetItemString(name, value->pwszValue);
      case VL_VALUE_DWORD_ALT:
      case VL_VALUE_DWORD:
        return SetItemLong(name, static_cast<LONG>(value->dwValue));
      case VL_VALUE_QWORD_ALT:
      case VL_VALUE_QWORD:
        hr = E_NOTIMPL;
        break;
      default:
        hr = E_INVALIDARG;
        break;
    }
    LogServerInfoResult2(hr, kEvSetOk, kEvSetFailed, name, nullptr, nullptr);
    return hr;
  }
  std::u16string bareName(bare);
  VL_SERVER_VALUE oldValue{}, newValue{};
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT check = m_security.AccessCheck2(nullptr, 2, nullptr);
    if (FAILED(check)) return check;
    HRESULT old = S_OK;
    ReadOld(name, oldValue, old);
    vl::RegBatch batch;
    HRESULT w = SaveAuthPolicyGPO(batch, vl::HKEY_LOCAL_MACHINE, kLocalKey, bareName, ToStored(*value));
    if (FAILED(w)) return w;
    vl::ThrowIfWin32(batch.Commit());
    if (old != S_OK) {
      HRESULT now = S_OK;
      if (SUCCEEDED(ReadOld(name, newValue, now)) && !ValuesEqual(oldValue, newValue))
        m_notifier.NotifyLocalPolicyChange(name);
    }
    return S_OK;
  });
  VlFreeServerValue(oldValue);
  VlFreeServerValue(newValue);
  LogServerInfoResult2(hr, kEvSetOk, kEvSetFailed, name, u"{...}", u"{...}");
  _vlScope.TraceResult("SetItem", hr);
  return hr;
}

HRESULT CPolicyWriter::DeleteItem(const WCHAR* name) {
  VL_TRACE_SCOPE("CServerInfo::DeleteItem");
  if (IsEmpty(name)) return E_INVALIDARG;
  VL_SERVER_VALUE oldValue{}, newValue{};
  std::u16string oldText;
  bool haveText = false;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    HRESULT check = m_security.AccessCheck2(nullptr, 3, nullptr);
    if (FAILED(check)) return check;
    HRESULT old = S_OK;
    HRESULT read = ReadOld(name, oldValue, old);
    if (FAILED(read)) return read;
    std::u16string_view bare = name;
    std::u16string_view prefixed;
    if (BareAuthName(name, prefixed)) bare = prefixed;
    if (!vlpolicy::IsAuthPolicyName(bare)) return kNotFound;

    LSTATUS appSt, localSt;
    {
      vl::RegKey app;
      appSt = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kLocalAppKey, vl::KEY_READ | vl::KEY_WRITE, app);
      if (appSt == ERROR_SUCCESS) appSt = app.DeleteValue(bare);
    }
    {
      vl::RegKey local;
      std::u16string_view valueName;
      localSt = CreatePolicyKey(local, bare, valueName);
      if (localSt == ERROR_SUCCESS) localSt = local.DeleteValue(valueName);
    }
    _vlScope.Trace(0, "Deleted: application key %ld, local key %ld", static_cast<long>(appSt), static_cast<long>(localSt));
    bool deleted = appSt == ERROR_SUCCESS || localSt == ERROR_SUCCESS;
    if (old == S_FALSE && deleted) {
      oldText = ValueText(name, oldValue);
      haveText = true;
      HRESULT now = S_OK;
      if (SUCCEEDED(ReadOld(name, newValue, now)) && !ValuesEqual(oldValue, newValue))
        m_notifier.NotifyLocalPolicyChange(name);
    }
    // Neither deletion succeeded and one failed for another reason than a missing key
    // or value: that is the result.
    if (!deleted) {
      if (!IsMissing(appSt)) return HRESULT_FROM_WIN32(appSt);
      if (!IsMissing(localSt)) return HRESULT_FROM_WIN32(localSt);
    }
    return S_OK;
  });
  VlFreeServerValue(oldValue);
  VlFreeServerValue(newValue);
  LogServerInfoResult2(hr, kEvDeleteOk, kEvDeleteFailed, name, haveText ? oldText.c_str() : nullptr, nullptr);
  _vlScope.TraceResult("DeleteItem", hr);
  return hr;
}

HRESULT CPolicyWriter::CopyWorkgroupPoliciesLocally(const WCHAR* xml) {
  VL_TRACE_SCOPE("CServerInfo::CopyWorkgroupPoliciesLocally");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    // It writes the local machine key as SetItemLong does: the same right is needed.
    HRESULT check = m_security.AccessCheck2(nullptr, 2, nullptr);
    if (FAILED(check)) return check;
    ValueMap settings;
    if (xml && *xml) {
      _vlScope.Trace(0, "Workgroup policies are taken from the string parameter");
      CExtXMLPolicyReader reader(xml, settings);
      reader.ProcessVLSettings();
    } else {
      _vlScope.Trace(0, "Workgroup policies are taken from the policy file");
      CExtXMLPolicyReader reader(WorkgroupFilePath(1, kSettingsFile), settings);
      reader.ProcessVLSettings();
    }
    if (settings.empty()) return S_OK;
    vl::RegBatch batch;
    HRESULT saved = SavePolicies(settings, batch, vl::HKEY_LOCAL_MACHINE, kLocalKey);
    if (FAILED(saved)) return saved;
    return HRESULT_FROM_WIN32(batch.Commit());
  });
  _vlScope.TraceResult("CopyWorkgroupPoliciesLocally", hr);
  return hr;
}

}  // namespace vlsi

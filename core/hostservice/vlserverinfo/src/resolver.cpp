// CPolicyResolver: one request through the caller's own policy key, the merged map, the
// local and default machine keys.
#include "resolver.h"

#include "gpo.h"
#include "vlcommon/secure.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace vlsi {

namespace {

// Opens keyPath below root with the subkey part of name appended; valueName receives the
// part after the last backslash.
LSTATUS OpenPolicyKey(vl::RegKey& out, vl::RegHive root, std::u16string_view keyPath, std::u16string_view name,
                      std::u16string_view& valueName) {
  vlpolicy::RegistryName rn = vlpolicy::SplitRegistryName(name);
  valueName = rn.value;
  std::u16string path(keyPath);
  if (name.find(u'\\') != std::u16string_view::npos) {
    path += u'\\';
    path += name.substr(0, name.rfind(u'\\'));
  }
  return vl::RegKey::Open(root, path, vl::KEY_READ, out);
}

bool TracingOn() { return (VLTraceNS::CurrentFlags() & VLTraceNS::kFlagDoTrace) != 0; }

void TraceValue(VLTraceNS::CTraceScope& scope, std::u16string_view name, const VL_SERVER_VALUE& v) {
  if (!TracingOn()) return;  // the texts below are built only for a trace
  std::u16string n(name);
  switch (v.type) {
    case VL_VALUE_STRING:
      scope.TraceW(0, "%ls = '%ls'", n.c_str(), ValueText(name, v).c_str());
      break;
    case VL_VALUE_DWORD:
      scope.TraceW(0, "%ls = '%ls'", n.c_str(), ShownString(name, vl::FormatW(u"%ld", static_cast<long>(static_cast<LONG>(v.dwValue)))).c_str());
      break;
    case VL_VALUE_QWORD:
      scope.TraceW(0, "%ls = '%ls'", n.c_str(), ValueText(name, v).c_str());
      break;
    case VL_VALUE_ARRAY:
      scope.TraceW(0, "%ls (array)", n.c_str());
      break;
    default:
      scope.Trace(0, "Should never be here");
      break;
  }
}

}  // namespace

void CPolicyResolver::ResolveOne(VL_SERVER_INFO_EX& item) {
  const WCHAR* callerName = item.name;
  HRESULT input = item.hr;
  item.value = VL_SERVER_VALUE{};
  if (!callerName) {
    item.hr = E_INVALIDARG;
    return;
  }
  // The logon application's prefix before an authentication-policy name stands for the
  // bare name for the whole lookup.
  std::u16string_view bare;
  if (BareAuthName(callerName, bare)) item.name = bare.data();
  struct Restore {
    VL_SERVER_INFO_EX& item;
    const WCHAR* name;
    ~Restore() { item.name = name; }
  } restore{item, callerName};

  if (input != VL_SERVER_INFO_DEFAULT && vlpolicy::IsPerUserPolicyName(item.name)) {
    HRESULT user = kNotFound;
    {
      CCallerImpersonation imp(nullptr, true);
      vl::sec::TokenPtr token = vl::sec::ThreadToken();
      if (!token) vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_NO_TOKEN));  // ends the whole call
      vl::sec::Sid sid = token->user;
      if (!(sid.IsValid() && sid == vl::sec::wk::LocalSystem())) {
        user = vl::Guard([&] { return ReadCurrentUserValue(item, sid); });
        if (FAILED(user)) {
          VlFreeServerValue(item.value);
          item.hr = user;
        }
      }
      imp.RevertAndClear();
    }
    if (SUCCEEDED(user)) return;
  }
  item.hr = input;
  HRESULT hr = vl::Guard([&] { return GetMachineValue(item); });
  if (FAILED(hr) && hr != item.hr) {
    // An exception inside the lookup.
    VlFreeServerValue(item.value);
    item.hr = hr;
  }
}

HRESULT CPolicyResolver::ReadCurrentUserValue(VL_SERVER_INFO_EX& item, const vl::sec::Sid& user) {
  VL_TRACE_SCOPE("CServerInfo::ReadCurrentUserValue");
  item.hr = kNotFound;
  item.value = VL_SERVER_VALUE{};
  if (!m_store.Gpo().hLib) return item.hr;
  std::u16string hiveKey = vl::W(user.ToString()) + u"\\" + kUserPolicyKey;
  vl::RegKey key;
  std::u16string_view valueName;
  if (OpenPolicyKey(key, vl::HKEY_USERS, hiveKey, item.name, valueName) != ERROR_SUCCESS) return item.hr;
  if (vlpolicy::IsAuthPolicyName(item.name)) {
    StoredValue v;
    if (LoadAuthPolicyGPO(key, item.name, v) == S_OK) {
      item.hr = CopyValue(v, item.value);
      return item.hr;
    }
  }
  if (TracingOn()) _vlScope.TraceW(0, "Getting '%ls' from '%ls'...", item.name, key.Path().c_str());
  return ReadPlainValue(key, valueName, S_OK, item);
}

HRESULT CPolicyResolver::ReadPlainValue(const vl::RegKey& key, std::u16string_view valueName, HRESULT found,
                                    VL_SERVER_INFO_EX& item) {
  VL_TRACE_SCOPE("CServerInfo::ReadPlainValue");
  HRESULT hr = ReadRegistryValue(key, valueName, item.value);
  if (hr == S_OK) {
    item.hr = found;
    TraceValue(_vlScope, item.name, item.value);
  } else if (hr == kBadType) {
    _vlScope.TraceW(0, "Wrong Type for %ls", item.name);
    item.hr = kBadType;
  } else if (hr != kNotFound) {
    item.hr = hr;
  }
  return item.hr;
}

HRESULT CPolicyResolver::LoadAuthPolicyFromKey(vl::RegHive root, std::u16string_view keyPath, std::u16string_view name,
                                           StoredValue& out) {
  vl::RegKey key;
  if (vl::RegKey::Open(root, keyPath, vl::KEY_READ, key) != ERROR_SUCCESS) return kNotFound;
  return LoadAuthPolicyGPO(key, name, out);
}

HRESULT CPolicyResolver::GetRegistryValue(const char16_t* keyPath, VL_SERVER_INFO_EX& item) {
  VL_TRACE_SCOPE("CServerInfo::GetRegistryValue VL_SERVER_INFO_EX");
  item.hr = kNotFound;
  item.value = VL_SERVER_VALUE{};
  _vlScope.TraceW(0, "Getting '%ls' from '%ls'...", item.name, keyPath);
  vl::RegKey key;
  std::u16string_view valueName;
  if (OpenPolicyKey(key, vl::HKEY_LOCAL_MACHINE, keyPath, item.name, valueName) != ERROR_SUCCESS) return item.hr;
  return ReadPlainValue(key, valueName, S_FALSE, item);
}

HRESULT CPolicyResolver::GetMachineValue(VL_SERVER_INFO_EX& item) {
  VL_TRACE_SCOPE("CServerInfo::GetMachineValue");
  HRESULT input = item.hr;
  _vlScope.Trace(0, "rInfo.hr = 0x%08X", static_cast<unsigned>(input));
  item.hr = kNotFound;
  item.value = VL_SERVER_VALUE{};
  bool auth = vlpolicy::IsAuthPolicyName(item.name);

  // A value of an authentication-policy form below a local key.
  auto fromAuthForm = [&](const char16_t* keyPath) {
    StoredValue v;
    if (LoadAuthPolicyFromKey(vl::HKEY_LOCAL_MACHINE, keyPath, item.name, v) != S_OK) return false;
    if (FAILED(CopyValue(v, item.value))) {
      VlFreeServerValue(item.value);
      return false;
    }
    item.hr = S_FALSE;
    return true;
  };

  if (input == VL_SERVER_INFO_DEFAULT) {
    if (auth && fromAuthForm(kDefaultKey)) return item.hr;
    return GetRegistryValue(kDefaultKey, item);
  }
  if (const StoredValue* stored = m_store.Find(item.name)) {
    item.hr = CopyValue(*stored, item.value);
    if (FAILED(item.hr)) {
      DWORD type = item.value.type;
      VlFreeServerValue(item.value);
      item.value.type = type;
    } else {
      TraceValue(_vlScope, item.name, item.value);
    }
    return item.hr;
  }
  _vlScope.Trace(0, "Trying local");
  if (auth && (fromAuthForm(kLocalKey) || fromAuthForm(kDefaultKey))) return item.hr;
  if (FAILED(GetRegistryValue(kLocalKey, item))) GetRegistryValue(kDefaultKey, item);
  return item.hr;
}

HRESULT CPolicyResolver::LookUpCurrent(const WCHAR* name, VL_SERVER_INFO_EX& item) {
  const WCHAR* callerName = item.name;
  std::u16string_view bare;
  item.name = BareAuthName(name, bare) ? bare.data() : name;
  item.hr = S_OK;
  HRESULT hr = vl::Guard([&] { return GetMachineValue(item); });
  if (FAILED(hr) && hr != item.hr) {
    VlFreeServerValue(item.value);
    item.hr = hr;
  }
  item.name = callerName;
  return item.hr;
}

}  // namespace vlsi

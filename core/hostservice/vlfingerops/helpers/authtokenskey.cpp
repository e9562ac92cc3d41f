#include "authtokenskey.h"

#include "vlcommon/commodule.h"
#include "vlcommon/module.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/text.h"

namespace {

constexpr vl::REGSAM kOpenAccess = vl::KEY_READ | vl::KEY_CREATE_SUB_KEY | vl::KEY_SET_VALUE;

HRESULT HrFromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }

std::u16string ThisModulePath() {
  if (CVLComModule* m = CVLComModule::Instance(); m && !m->ModulePath().empty()) return m->ModulePath();
  return vl::W(vlcore::ModulePath());
}

}  // namespace

CVLAuthTokensKey::CVLAuthTokensKey() {
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kAuthTokensKey, kOpenAccess, m_key) == ERROR_SUCCESS) return;
  vl::ThrowIfFailed(HrFromStatus(
      vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kAuthTokensKey, vl::KEY_READ | vl::KEY_WRITE, m_key)));
}

CVLAuthTokensKey::~CVLAuthTokensKey() { m_key.Close(); }

HRESULT CVLAuthTokensKey::RegisterToken(REFGUID tokenType, REFCLSID clsid, const char16_t* tokenName, DWORD tokenFlag,
                                        DWORD tokenCapability, const char16_t* preBootName,
                                        const char16_t* description, std::u16string_view modulePath) {
  VL_TRACE_SCOPE("CVLAuthTokensKey::RegisterToken");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    const std::u16string typeName = vl::GuidToWString(tokenType);
    vl::RegKey typeKey;
    if (m_key.OpenSubKey(typeName, kOpenAccess, typeKey) != ERROR_SUCCESS)
      vl::ThrowIfFailed(HrFromStatus(m_key.CreateSubKey(typeName, vl::KEY_READ | vl::KEY_WRITE, typeKey)));
    if (!tokenName) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    vl::ThrowIfWin32(static_cast<DWORD>(typeKey.SetString(u"TokenName", tokenName)));
    vl::ThrowIfWin32(static_cast<DWORD>(typeKey.SetDword(u"TokenFlag", tokenFlag)));
    vl::ThrowIfWin32(static_cast<DWORD>(typeKey.SetDword(u"TokenCapability", tokenCapability)));
    if (preBootName) vl::ThrowIfWin32(static_cast<DWORD>(typeKey.SetString(u"PreBootName", preBootName)));
    if (description) vl::ThrowIfWin32(static_cast<DWORD>(typeKey.SetString(u"TokenDescription", description)));
    const std::u16string path = modulePath.empty() ? ThisModulePath() : std::u16string(modulePath);
    CVLComModule::WriteClsidKey(typeKey, clsid, path.c_str());
    return S_OK;
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT CVLAuthTokensKey::UnregisterToken(REFGUID tokenType) {
  VL_TRACE_SCOPE("CVLAuthTokensKey::UnregisterToken");
  HRESULT hr = vl::Guard([&] { return HrFromStatus(m_key.DeleteTree(vl::GuidToWString(tokenType))); });
  _vlScope.TraceResult("", hr);
  return hr;
}

HRESULT UpdateTokenRegistry(bool bRegister, const VLTokenRegistration& token) {
  VL_TRACE_SCOPE("Updateregistry - TOKEN");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CVLAuthTokensKey key;
    if (!bRegister) {
      key.UnregisterToken(token.tokenType);
      return S_OK;
    }
    return key.RegisterToken(token.tokenType, token.clsid, token.tokenName, token.tokenFlag, token.tokenCapability,
                             token.preBootName, token.description);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

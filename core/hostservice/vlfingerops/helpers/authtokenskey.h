// CVLAuthTokensKey: the token registry of the authentication tokens, a key per token type
// under HKLM SOFTWARE\Veltrane\VLWK\Plugins\System\AuthenticationTokens:
//   {token type}                 "TokenName" (REG_SZ), "TokenFlag" and "TokenCapability"
//                                (REG_DWORD), "PreBootName" and "TokenDescription" (REG_SZ,
//                                only when given)
//   {token type}\{class id}      default value (REG_SZ): the full path of the module that
//                                carries the token class
// The token host (outside this system) enumerates the key, loads the module by that path
// and creates the token through its DllGetClassObject.
//
// The module path is the one the module object recorded at start (CVLComModule), else
// the path of the module this code is compiled into. It is written whole: a path longer
// than the Windows limit is kept rather than cut, since a cut path loads nothing.
#pragma once
#include <string>
#include <string_view>

#include "vlplatform/com.h"
#include "vlplatform/registry.h"

inline constexpr char16_t kAuthTokensKey[] = u"SOFTWARE\\Veltrane\\VLWK\\Plugins\\System\\AuthenticationTokens";

class CVLAuthTokensKey {
 public:
  // Opens the tokens key (read, create subkeys, set values), creating it when that fails;
  // a failed creation raises vl::com_error with its HRESULT.
  CVLAuthTokensKey();
  ~CVLAuthTokensKey();
  CVLAuthTokensKey(const CVLAuthTokensKey&) = delete;
  CVLAuthTokensKey& operator=(const CVLAuthTokensKey&) = delete;

  // Writes the token type key, its values and the class subkey with modulePath (this
  // module's path when empty). A missing token name gives
  // HRESULT_FROM_WIN32(ERROR_INVALID_DATA); a registry failure its HRESULT; what was
  // written before a failure stays.
  HRESULT RegisterToken(REFGUID tokenType, REFCLSID clsid, const char16_t* tokenName, DWORD tokenFlag,
                        DWORD tokenCapability, const char16_t* preBootName, const char16_t* description,
                        std::u16string_view modulePath = {});
  // Deletes the token type key with everything under it; the deletion's result is
  // returned for tracing only (an absent key is no failure to the callers).
  HRESULT UnregisterToken(REFGUID tokenType);

 private:
  vl::RegKey m_key;
};

// The description of a token as its registration writes it.
struct VLTokenRegistration {
  GUID tokenType;
  CLSID clsid;
  const char16_t* tokenName;
  DWORD tokenFlag;
  DWORD tokenCapability;
  const char16_t* preBootName;
  const char16_t* description;  // null: no "TokenDescription"
};

// A token class's registration function (scope "Updateregistry - TOKEN"): register writes
// the token entry and returns RegisterToken's result; unregister deletes the token type
// key and returns S_OK whatever the deletion gave. A failure to open or create the tokens
// key is returned either way; other exceptions become E_UNEXPECTED.
HRESULT UpdateTokenRegistry(bool bRegister, const VLTokenRegistration& token);

/*
 * Signs a message with the private key taken from the user's payload, then wraps the signature,
 * time and user name into an encoded authentication info. The name may be swapped for another name
 * type chosen by policy before encoding. vl::Guard converts thrown failures into the result.
 */
#include "usercredentials.h"

#include <string>

#include "hostobject.h"
#include "vlcommon/authinfo.h"
#include "vlcommon/nameresult.h"
#include "vlcommon/payload.h"
#include "vlcommon/trace.h"

HRESULT CreateUserCredentials(const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* message,
                              const CRYPTOAPI_BLOB* payload, const FILETIME* time, CHeapBlob& credentials) {
  VL_TRACE_SCOPE("CreateUserCredentials");
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    CHeapBlob privateKey;
    HRESULT r = GetPrivateKeyData(payload, privateKey);
    if (FAILED(r)) return r;
    // A payload without key bytes is refused before anything is signed.
    if (!privateKey.pbData || privateKey.cbData == 0) return NTE_BAD_DATA;
    FILETIME when{};
    if (time) {
      when = *time;
    } else {
      GetSystemTimeAsFileTime(&when);
    }
    CHeapBlob signature;
    r = CreateMessageCredential(message, &privateKey, when, signature);
    // The private key is wiped as soon as the signature exists, so it is not held during the name
    // lookup or encoding.
    privateKey.Free(true);
    if (FAILED(r)) return r;

    std::u16string name = user ? std::u16string(user) : std::u16string();
    ULONG type = nameType;
    LONG mapped = 0;
    // The policy value is used directly as the name type to ask for; any failure in reading it,
    // reaching the translator or translating silently keeps the caller's name and type.
    if (SUCCEEDED(vlfphelpers::ReadPolicy(u"WebProxyNameMap", mapped))) {
      vl::ComPtr<IVLNameTranslator> translator;
      if (SUCCEEDED(vlfphelpers::HostInterface(translator))) {
        const DWORD wanted = static_cast<DWORD>(mapped);
        CVLNameResult result;
        if (SUCCEEDED(translator->TranslateNames(user, nameType, 1, &wanted, result.Receive()))) {
          // The name is replaced only when the result holds an entry of exactly the wanted type.
          if (const VL_NAME_ENTRY* e = result.GetName(wanted)) {
            name = e->name;
            type = wanted;
          }
        }
      }
    }
    _vlScope.TraceW(0, "credentials for %ls type %d", name.c_str(), static_cast<int>(type));
    CVLAuthenticationInfo info;
    info.SetSigned(name.c_str(), type, when, signature);
    // The signature is wiped once SetSigned has taken it, before encoding.
    signature.Free(true);
    return info.Encode(credentials);
  });
  if (FAILED(hr)) _vlScope.TraceResult("", hr);
  return hr;
}

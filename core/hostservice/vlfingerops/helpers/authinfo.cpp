#include "authinfo.h"
#include <cstring>

CVLAuthenticationInfo::CVLAuthenticationInfo() noexcept { std::memset(static_cast<VL_AUTHENTICATION_INFO*>(this), 0, sizeof(VL_AUTHENTICATION_INFO)); }
void CVLAuthenticationInfo::Clear() noexcept {}
HRESULT CVLAuthenticationInfo::Encode(CHeapBlob&) const { return E_NOTIMPL; }
HRESULT CVLAuthenticationInfo::Decode(const CRYPTOAPI_BLOB*) { return E_NOTIMPL; }

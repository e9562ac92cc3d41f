// Until the server check and identification exist: no server is reachable and nobody
// is identified.
#include "authenticateop.h"

namespace vlfingerops {

HRESULT CVLAuthenticateOp::ServerVerify(LPCWSTR, ULONG, const CRYPTOAPI_BLOB&, CHeapBlob&) { return VL_E_NO_SERVER; }
HRESULT CVLAuthenticateOp::StartBackgroundCheck(LPCWSTR, ULONG, const CRYPTOAPI_BLOB&) { return VL_E_NO_SERVER; }
HRESULT CVLAuthenticateOp::IdentifyUser(ULONG, LPCWSTR, ULONG) { return E_NOTIMPL; }
HRESULT CVLAuthenticateOp::Identify(ULONG, WCHAR**, int*) { return E_NOTIMPL; }

}  // namespace vlfingerops

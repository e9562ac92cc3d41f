#include "authenticateop.h"

namespace vlfingerops {

CVLAuthenticateOp::CVLAuthenticateOp() = default;
CVLAuthenticateOp::~CVLAuthenticateOp() = default;
HRESULT CVLAuthenticateOp::FinalConstruct() { return S_OK; }
void CVLAuthenticateOp::FinalRelease() {}
HRESULT CVLAuthenticateOp::CreateDefaultSecurityDescriptor() { return S_OK; }
HRESULT CVLAuthenticateOp::Init() { return S_OK; }
HRESULT CVLAuthenticateOp::Term() { return S_OK; }
HRESULT CVLAuthenticateOp::Authenticate(ULONG, LPCWSTR, ULONG, int*, CRYPTOAPI_BLOB*) { return E_NOTIMPL; }

}  // namespace vlfingerops

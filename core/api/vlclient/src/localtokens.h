// The token calls that run in the client process: the certificate token's
// authentication, the FIDO2 token's support rule and dialogs, and the client stubs of
// continuous authentication (procedures 76 to 78) that their conversations use. Every
// routine runs under the API lock, inside a locking CallExport body, on the binding it
// is given (the process binding).
#pragma once
#include "vlplatform/rpc.h"
#include "vlplatform/types.h"

namespace vlclient {

// The certificate token's authentication of the context auth. Not offered yet: E_NOTIMPL,
// without any RPC.
HRESULT CertificateTokenAuthenticate(handle_t binding, ULONG auth, ULONG size, const BYTE* input, ULONG* outSize,
                                     BYTE** out);

// The FIDO2 support rule: S_OK when the platform's authenticators can be used by this
// process, else HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED). No authenticator layer exists
// yet: the rule fails.
HRESULT Fido2Supported();
// The attestation (enrolment) and assertion (authentication) dialogs for the context
// auth, each bounded by timeoutMs. The attestation's output replaces the enrolment input.
HRESULT Fido2Attestation(handle_t binding, ULONG auth, ULONG timeoutMs, ULONG* outSize, BYTE** out);
HRESULT Fido2Assertion(handle_t binding, ULONG auth, ULONG timeoutMs, ULONG* outSize, BYTE** out);

// Continuous authentication on the context auth. Create opens the conversation for a
// token type with its first message (a null message with size 0 is sent empty);
// Continue answers S_OK (accepted), another success code (go on with the reply) or a
// failure, and hands out the reply (VLFPBufferFree) only with its size and pointer: an
// empty reply is 0 and null. RPC failures are raised as vl::rpc::RpcException.
HRESULT CreateContinuousAuth(handle_t binding, ULONG auth, const GUID& token, ULONG size, const BYTE* message);
HRESULT AuthenticateContinuously(handle_t binding, ULONG auth, ULONG size, const BYTE* message, ULONG* replySize,
                                 BYTE** reply);
HRESULT DestroyContinuousAuth(handle_t binding, ULONG auth);

}  // namespace vlclient

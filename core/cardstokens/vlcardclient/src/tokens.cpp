// The exports of the user's virtual smart card, enrolled cards and card tokens. They go
// through the client API (libvlclient.so, which this library links) and are not built
// yet: each answers E_NOTIMPL.
#include "client.h"

// Default visibility with C linkage makes each function below an unmangled export of the shared
// library.
#define VLSC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Each unbuilt export traces under its own name with the E_NOTIMPL result, so a caller's failure
// shows in the trace under that export.
HRESULT NotYet(const char* name) {
  VL_TRACE_SCOPE(name);
  _vlScope.TraceResult(name, E_NOTIMPL);
  return E_NOTIMPL;
}

}  // namespace

// The arguments are unnamed and ignored; every call answers E_NOTIMPL whatever is passed, nulls
// included.
VLSC_EXPORT HRESULT VLSC_VSCEnroll(DWORD, const WCHAR*, BYTE*) { return NotYet("VLSC_VSCEnroll"); }
VLSC_EXPORT HRESULT VLSC_VSCAuthenticate(DWORD, const WCHAR*) { return NotYet("VLSC_VSCAuthenticate"); }
VLSC_EXPORT HRESULT VLSC_VSCDestroy(DWORD) { return NotYet("VLSC_VSCDestroy"); }
VLSC_EXPORT HRESULT VLSC_VSCIsEnrolled(DWORD) { return NotYet("VLSC_VSCIsEnrolled"); }
VLSC_EXPORT HRESULT VLSCGetEnrolledCards(const WCHAR*, DWORD, DWORD, DWORD*, void**) {
  return NotYet("VLSCGetEnrolledCards");
}
VLSC_EXPORT HRESULT VLSCDeleteToken(DWORD, const BYTE*, DWORD) { return NotYet("VLSCDeleteToken"); }
// Takes no arguments and traces a deprecation note instead of a result; like the rest, it answers
// E_NOTIMPL.
VLSC_EXPORT HRESULT VLSCSetTokenNickname() {
  VL_TRACE_SCOPE("VLSCSetTokenNickname()");
  _vlScope.Trace(0, "Deprecated, use VLSCSetTokenNickname2() instead.");
  return E_NOTIMPL;
}
// Here the trace scope name carries the parentheses, unlike most exports in this file.
VLSC_EXPORT HRESULT VLSCSetTokenNickname2(DWORD, const BYTE*, const WCHAR*, DWORD) {
  return NotYet("VLSCSetTokenNickname2()");
}
VLSC_EXPORT HRESULT VLSCIsTokenEnrolled(const WCHAR*, DWORD, const BYTE*, BYTE*) { return NotYet("VLSCIsTokenEnrolled"); }
VLSC_EXPORT HRESULT VLSCTokenEnroll(DWORD, const WCHAR*, const WCHAR*, const WCHAR*, BYTE*) {
  return NotYet("VLSCTokenEnroll");
}
VLSC_EXPORT HRESULT VLSCTokenAuthenticate(DWORD, const WCHAR*, const WCHAR*) { return NotYet("VLSCTokenAuthenticate"); }
VLSC_EXPORT HRESULT VLSCTokenIdentify(const WCHAR*, DWORD, BSTR*) { return NotYet("VLSCTokenIdentify"); }
VLSC_EXPORT HRESULT VLSCTokenChangePin(const WCHAR*, const WCHAR*, const WCHAR*) { return NotYet("VLSCTokenChangePin"); }

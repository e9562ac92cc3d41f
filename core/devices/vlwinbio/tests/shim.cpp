// A scriptable biometric library for the payload messages: it keeps a history of the unit
// calls ("L" lock, "U" unlock, "C" control) and answers a payload read as the identity
// asks: TemplateGuid.Data1 is the reply's length field, Data2 (when not 0) the bytes it
// says it received, Data3 (when not 0) the control call's failure. Session 99 cannot lock.
#include <cstring>
#include <string>

#include "vlwinbio/winbio.h"

namespace {
// Letters pile up across calls until VlShimReset; a full payload message with a successful lock
// leaves "LCU".
std::string g_history;
}

// The pointer stays valid only until the history next changes.
VL_WINBIO_API const char* VlShimHistory() { return g_history.c_str(); }
VL_WINBIO_API void VlShimReset() { g_history.clear(); }

// Reports no units, so a session's FindUnitId always ends with unit id 0.
VL_WINBIO_API HRESULT WinBioEnumBiometricUnits(WINBIO_BIOMETRIC_TYPE, WINBIO_UNIT_SCHEMA**, size_t* n) {
  *n = 0;
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioEnumDatabases(WINBIO_BIOMETRIC_TYPE, WINBIO_STORAGE_SCHEMA**, size_t* n) {
  *n = 0;
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioOpenSession(WINBIO_BIOMETRIC_TYPE, WINBIO_POOL_TYPE, WINBIO_SESSION_FLAGS, WINBIO_UNIT_ID*,
                                        size_t, GUID*, WINBIO_SESSION_HANDLE*) {
  // Sessions can't be opened here, so the payload messages are driven with handles chosen by the
  // caller.
  return E_NOTIMPL;
}
VL_WINBIO_API HRESULT WinBioCloseSession(WINBIO_SESSION_HANDLE) { return S_OK; }
VL_WINBIO_API HRESULT WinBioCaptureSampleWithCallback(WINBIO_SESSION_HANDLE, WINBIO_BIR_PURPOSE, WINBIO_BIR_DATA_FLAGS,
                                                      PWINBIO_CAPTURE_CALLBACK, void*) {
  return E_NOTIMPL;
}
VL_WINBIO_API HRESULT WinBioCancel(WINBIO_SESSION_HANDLE) { return S_OK; }
VL_WINBIO_API HRESULT WinBioIdentify(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID*, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE*,
                                     WINBIO_REJECT_DETAIL*) {
  return E_NOTIMPL;
}
VL_WINBIO_API HRESULT WinBioEnrollBegin(WINBIO_SESSION_HANDLE, WINBIO_BIOMETRIC_SUBTYPE, WINBIO_UNIT_ID) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioEnrollCapture(WINBIO_SESSION_HANDLE, WINBIO_REJECT_DETAIL*) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioEnrollCommit(WINBIO_SESSION_HANDLE, WINBIO_IDENTITY*, BOOLEAN*) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioEnrollDiscard(WINBIO_SESSION_HANDLE) { return E_NOTIMPL; }
VL_WINBIO_API HRESULT WinBioDeleteTemplate(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID, WINBIO_IDENTITY*, WINBIO_BIOMETRIC_SUBTYPE) {
  return E_NOTIMPL;
}
VL_WINBIO_API HRESULT WinBioLockUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID) {
  g_history += 'L';
  // Handle 99 fails to lock but is still recorded, so the history shows "L" with no control call
  // or unlock after it.
  return h == 99 ? WINBIO_E_DEVICE_BUSY : S_OK;
}
VL_WINBIO_API HRESULT WinBioUnlockUnit(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID) {
  g_history += 'U';
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioControlUnit(WINBIO_SESSION_HANDLE, WINBIO_UNIT_ID, WINBIO_COMPONENT, ULONG code, UCHAR* send,
                                        size_t sendSize, UCHAR* recv, size_t recvSize, size_t* got, ULONG* status) {
  g_history += 'C';
  *status = 0;
  if (code == VL_WBF_CTL_WRITE_PAYLOAD) {
    *got = 0;
    // Any record built by CVLWbfPayload::Set is at least the 523-byte overhead and passes.
    return sendSize >= 523 ? S_OK : E_INVALIDARG;
  }
  WINBIO_IDENTITY id;
  std::memcpy(&id, send, sizeof id);
  const GUID& g = id.Value.TemplateGuid;
  // Example: Data3 = 5 returns 0x80000005, a failed HRESULT.
  if (g.Data3) return HRESULT(0x80000000u | g.Data3);
  std::memset(recv, 0xEE, recvSize);
  // Puts the length field at offset 516, where CVLWbfPayload::Length reads it; every other byte of
  // the reply is 0xEE.
  std::memcpy(recv + 516, &g.Data1, 4);
  *got = g.Data2 ? g.Data2 : recvSize;
  return S_OK;
}
VL_WINBIO_API HRESULT WinBioFree(void*) { return S_OK; }

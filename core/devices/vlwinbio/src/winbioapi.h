// The WBF controller's binding of libvlwinbio.so.
//
// The library is bound lazily, once per process, on the first WinBio call: by absolute
// path only, from the module folder (vl::paths::ModuleDir()) unless SetWinBioLibrary named
// another file first. Every call made while the library is absent or lacks one of the 16
// functions fails with HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) or
// HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) instead of ending the process.
//
// CDeviceWBFDLLWrapper is the controller's driver wrapper: "library present" is decided at
// construction (the file loads and has all 16 functions); Load is E_FAIL when absent,
// S_FALSE when already loaded, else S_OK; Unload does nothing.
#pragma once
#include <string>

#include "vldevfw/drvwrapper.h"
#include "vlwinbio/winbio.h"

namespace vlwbf {

// The default library: <module folder>/libvlwinbio.so.
std::string DefaultWinBioLibrary();
// Names the library the lazy binding loads; only before the first WinBio call.
void SetWinBioLibrary(const std::string& path);
// S_OK when path loads and exports every function the controller binds, else the failure.
HRESULT ProbeWinBioLibrary(const std::string& path);

HRESULT EnumBiometricUnits(WINBIO_BIOMETRIC_TYPE factor, WINBIO_UNIT_SCHEMA** units, size_t* count);
HRESULT EnumDatabases(WINBIO_BIOMETRIC_TYPE factor, WINBIO_STORAGE_SCHEMA** dbs, size_t* count);
HRESULT OpenSession(WINBIO_BIOMETRIC_TYPE factor, WINBIO_POOL_TYPE pool, WINBIO_SESSION_FLAGS flags,
                    WINBIO_UNIT_ID* units, size_t count, GUID* database, WINBIO_SESSION_HANDLE* handle);
HRESULT CloseSession(WINBIO_SESSION_HANDLE h);
HRESULT CaptureSampleWithCallback(WINBIO_SESSION_HANDLE h, WINBIO_BIR_PURPOSE purpose, WINBIO_BIR_DATA_FLAGS flags,
                                  PWINBIO_CAPTURE_CALLBACK cb, void* ctx);
HRESULT Cancel(WINBIO_SESSION_HANDLE h);
HRESULT Identify(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID* unit, WINBIO_IDENTITY* id, WINBIO_BIOMETRIC_SUBTYPE* sub,
                 WINBIO_REJECT_DETAIL* reject);
HRESULT EnrollBegin(WINBIO_SESSION_HANDLE h, WINBIO_BIOMETRIC_SUBTYPE sub, WINBIO_UNIT_ID unit);
HRESULT EnrollCapture(WINBIO_SESSION_HANDLE h, WINBIO_REJECT_DETAIL* reject);
HRESULT EnrollCommit(WINBIO_SESSION_HANDLE h, WINBIO_IDENTITY* id, BOOLEAN* isNew);
HRESULT EnrollDiscard(WINBIO_SESSION_HANDLE h);
HRESULT DeleteTemplate(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID unit, WINBIO_IDENTITY* id, WINBIO_BIOMETRIC_SUBTYPE sub);
HRESULT LockUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID unit);
HRESULT UnlockUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID unit);
HRESULT ControlUnit(WINBIO_SESSION_HANDLE h, WINBIO_UNIT_ID unit, WINBIO_COMPONENT component, ULONG code,
                    UCHAR* send, size_t sendSize, UCHAR* recv, size_t recvSize, size_t* got, ULONG* status);
HRESULT Free(void* p);

}  // namespace vlwbf

class CDeviceWBFDLLWrapper : public C3rdPartyDeviceDLLWrapper {
 public:
  CDeviceWBFDLLWrapper() : CDeviceWBFDLLWrapper(vlwbf::DefaultWinBioLibrary()) {}
  explicit CDeviceWBFDLLWrapper(const std::string& library);
  HRESULT Load() override;
  HRESULT Unload() override { return S_OK; }
  BOOL IsLoaded() override;
  bool Present() const { return m_bPresent != 0; }

 private:
  BYTE m_bNotLoaded = 1;
  BYTE m_bPresent = 0;
};

// CVLSecureRegisterOp: the enrolment on a reader that captures, builds and keeps the
// templates itself (a reader answering IADDeviceSecureControl). The multiplexor creates
// it in place of the registration operation for such a reader. It keeps no templates and
// writes nothing to the user database or the server: it hands the reader the user, the
// finger and the user's payload, turns the reader's reports into the progress events of
// the registration, and commits or rolls back on the reader.
//
// CreateOperation needs an open authentication operation of the caller that authenticated
// the user (E_INVALIDARG for an identifier that names none): its payload is kept
// obfuscated under the secure-registration key and is in clear only inside the call that
// hands it to the reader. The reader is looked up through IADMultiplexor in the caller's
// terminal session.
//
// Events: 505 (subscription accepted) starts the reader's enrolment of the current
// finger, 506 (subscription ended) stops it. Reader reports (group 2, type 9, sample type
// 8 committed, 9 more samples needed, 10 failed with the HRESULT in 4 data bytes) become
// the quality result {5: 0} and the progress {3: 1 or 0}; 8 records the finger as
// enrolled-not-saved and stops the reader's enrolment.
//
// SetFinger carries out a pending deletion of that finger at once; DeleteFinger records a
// deletion; Save removes the deleted fingers and keeps the enrolled ones; the release
// stops the reader and removes the fingers enrolled since the last Save. Completed
// fingers, reader failures and removals are written to the event log with the caller
// recorded at CreateOperation.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "commongettemplateop.h"
#include "eventlogging.h"
#include "vlcommon/commodule.h"
#include "vlinterfaces/devicecontract.h"

namespace vlfingerops {

class CVLSecureRegisterOp : public CCommonGetTemplateOp, public IVLRegisterOp {
 public:
  VL_REGISTER_REGULAR_COMPONENT(VLTYPE_SecureRegisterOp, u"CVLSecureRegisterOp")

  // An entry: deletion asked for and not carried out, or enrolled and not saved.
  static constexpr ULONG kDeletionPending = 0;
  static constexpr ULONG kEnrolledNotSaved = 1;
  using Entry = std::pair<ULONG, ULONG>;  // {state, finger}

  CVLSecureRegisterOp();
  ~CVLSecureRegisterOp() override;

  HRESULT FinalConstruct() { return CCommonGetTemplateOp::FinalConstruct(); }
  void FinalRelease();

  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) override;

  HRESULT CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR userName, ULONG nameType,
                          ULONG authOperation, LONG sampleType) override;
  HRESULT SetFinger(LONG finger) override;
  HRESULT DeleteFinger(ULONG finger) override;
  HRESULT Save() override;

  std::vector<Entry> Entries();

 protected:
  HRESULT HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override;

 protected:
  HRESULT SecureControl(vl::ComPtr<IADDeviceSecureControl>& out);
  HRESULT StartReaderEnrollment();
  HRESULT HandleReport(const GUID& devUID);
  HRESULT SendQualityAndProgress(const GUID& devUID, LONG progress, bool& progressFailed);
  void LogResult(HRESULT result, DWORD successId, DWORD failureId);
  static ULONG MaskOf(ULONG finger) { return 1u << (finger & 31); }

  std::vector<Entry> m_entries;
  std::u16string m_userName;
  ULONG m_nameType = 0;
  LONG m_currentFinger = -1;
  ULONG m_session = 0;
  VL_DEVICE_INFO_EX m_deviceInfo{};
  vl::ComPtr<IUnknown> m_reader;
  CComBlob m_payload;  // obfuscated
  std::u16string m_callerDomain, m_callerAccount;
  bool m_haveCaller = false;
  CVLFpEventLog m_log;
};

}  // namespace vlfingerops

// The behavioural scoring service the behaviour-check token calls: an in-process COM
// class created by its class identifier. This header is the binding point of the service;
// entry numbers count the method table from 0 (IUnknown takes 0 to 2).
//
// The stand-in (libvlbehavioservice.so, registered by its DllRegisterServer as
// HKCR\CLSID\{D10729A4-...}\InprocServer32) scores keystroke captures. A capture is UTF-8
// text "key:ms,key:ms,..." (a key is any text without ':' and ','; ms a number). The
// user record is "S<sessions>|key=mean;key=mean;..." ("" for none). Process scores the
// capture against the record: 1 - the mean of |t - m| / max(t, m, 1) over the keys both
// hold (0 with none), adds the capture to the means and counts one session; the record
// is trained once it holds TrainingSessions sessions (REG_DWORD under HKLM
// kBehavioServiceKey, default 5). A capture or record that does not read is a
// service-level failure: E_INVALIDARG in the result argument, with a text for
// GetLastError.
//
// Scripts and history live in files under the state root (folder kBehavioServiceDir),
// so a host child and its test share them:
//   script   lines "init 0x<hr>" (Init fails), "score <s>,<s>,..." (the next scores,
//            one taken per Process), "trained 0|1" (the trained flag), "result 0x<hr>
//            <text>" (every Process reports it), "adapt 0" (Process leaves the record)
//   history  one line per call: "Init -> 0x<hr>", "Process <capture> [<record>] ->
//            <score> <trained> 0x<result>", "GetTrainingCount [<record>] -> <n>",
//            "GetLastError -> 0x<hr> <text>"
#pragma once
#include "vlplatform/bstr.h"
#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

inline constexpr CLSID CLSID_VLBehavioService = vl::GuidLiteral("D10729A4-E732-4533-BF18-F8E95B73A60B");
inline constexpr char16_t kBehavioServiceKey[] = u"SOFTWARE\\Veltrane\\Tests\\BehavioService";
inline constexpr char kBehavioServiceDir[] = "behavioservice";

struct VLBehavioService2 : IUnknown {
  VL_INTERFACE_ID("B7DD4CEE-580A-4259-B4AF-04829F991491");
  // S_OK when the service is ready (reserved: null).
  virtual HRESULT Init(void* reserved) = 0;  // 3
  virtual HRESULT Reserved4() = 0;
  // Scores capture against *userRecord, which it may replace (the caller frees both);
  // trained is set once training is complete; result is the service-level outcome.
  virtual HRESULT Process(BSTR capture, BSTR* userRecord, double* score, LONG* trained, HRESULT* result) = 0;  // 5
  // The text of the last failure (a new BSTR) and its code; *result in: the failure asked about.
  virtual HRESULT GetLastError(BSTR* text, HRESULT* result) = 0;  // 6
  // The training sessions a user record holds.
  virtual HRESULT GetTrainingCount(BSTR userRecord, LONG* count, HRESULT* result) = 0;  // 7

 protected:
  ~VLBehavioService2() = default;
};

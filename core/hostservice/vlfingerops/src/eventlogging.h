// Event-log entries of the fingerprint operations. An entry is built as a CVLLogEvent
// (level; type and category from the identifier; the default application; inserts in
// order) and written through the event-log client (CVLLog::Log).
//
// Insert forms:
//   localized string   the text of a string of the message-resource library
//   user name pair     (domain, user) of the name's SAM form (else its product form):
//                      domain = the part before the first '\' when there is no '@'
//                      (the computer's name when that is empty), user = the whole text
//                      when it holds an '@', else the part after the first '\'; when
//                      either is empty the pair is (string 108, the text or "?")
//   caller pair        of the calling client: (domain, account); (SID text, "Cannot get
//                      name & domain (0x%X) SID is printed") when the account has no
//                      name; (computer name, string 110) when there is no caller
//   error text         "<message> (0x%08X)", or "0x%08X" when the code has no message
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "vlcommon/eventlog.h"
#include "vlplatform/types.h"

namespace vlfingerops {

// Event identifiers of the fingerprint operations.
constexpr DWORD VL_EVENT_IDENTIFY_DONE = 0x0110080A;
constexpr DWORD VL_EVENT_IDENTIFY_FAILED = 0x81100809;
constexpr DWORD VL_EVENT_FINGERPRINTS_PURGED = 0xC1100115;
constexpr DWORD VL_EVENT_ENROLL_DONE = 0x01100104;
constexpr DWORD VL_EVENT_ENROLL_FAILED = 0x81100103;
constexpr DWORD VL_EVENT_DELETE_DONE = 0x01100106;
constexpr DWORD VL_EVENT_DELETE_FAILED = 0x81100105;
// The localized string naming the fingerprint token in its entries.
constexpr DWORD VL_LOG_STR_FINGERPRINT = 2;

// The computer's NetBIOS name.
class CHostName {
 public:
  CHostName();
  const std::u16string& Get() const { return m_name; }

 private:
  std::u16string m_name;
};

// name in SAM form (types 0 and 3 as given, others through the host's name translator);
// 0x80070525 when the translator gives none.
HRESULT TranslateToSAM(const WCHAR* name, DWORD nameType, std::u16string& out);
// name in the product's own form (type 9), the same way.
HRESULT TranslateToVL(const WCHAR* name, DWORD nameType, std::u16string& out);

// The two inserts of a user name, and of the calling client.
void UserNamePair(const WCHAR* name, DWORD nameType, std::u16string& first, std::u16string& second);
void CallerPair(std::u16string& first, std::u16string& second);
// "%s (0x%08X)" with the code's message, or "0x%08X".
std::u16string ErrorText(HRESULT hr);

class CVLLogEvent {
 public:
  CVLLogEvent(LONG level, DWORD eventId);

  CVLLogEvent& LocalizedString(DWORD resourceId);
  CVLLogEvent& UserName(const WCHAR* name, DWORD nameType);
  CVLLogEvent& Caller();
  CVLLogEvent& GetErrorMessage(HRESULT hr);
  CVLLogEvent& String(const WCHAR* text);

  // Writes the event; the write's result.
  HRESULT Write(CVLLog& log) const;

  LONG level;
  BYTE type;
  DWORD category;
  DWORD eventId;
  BYTE reserved[16] = {};  // the application: zeros, the default one
  std::vector<std::u16string> inserts;
};

// The event-log client of the fingerprint operations. Every entry point catches what
// fails while building or writing and returns it; callers ignore the result.
class CVLFpEventLog : public CVLLogEx {
 public:
  // result > 1: nothing, S_OK. S_OK and S_FALSE: the success level and identifier; a
  // failure the failure ones. Inserts: the localized string, the user name pair, then
  // unless withoutCaller the caller pair and, for a failure, the error text; then two
  // empty strings.
  HRESULT LogTokenResult(HRESULT result, LONG successLevel, DWORD successId, LONG failureLevel, DWORD failureId,
                         const WCHAR* userName, DWORD nameType, DWORD resourceId, bool withoutCaller);
  // As LogTokenResult, but every non-negative result is a success, and the caller
  // inserts are the texts given (each only when not null), recorded earlier.
  HRESULT LogTokenResult2(HRESULT result, LONG successLevel, DWORD successId, LONG failureLevel, DWORD failureId,
                          const WCHAR* userName, DWORD nameType, DWORD resourceId, const WCHAR* callerText1,
                          const WCHAR* callerText2);
  // The event with the user name pair as its inserts.
  HRESULT LogSimpleEventWithUserName(LONG level, DWORD eventId, const WCHAR* userName, DWORD nameType);

 private:
  // The client is shared by the callers of a component and its background check; its
  // writes are serialised.
  HRESULT Write(const CVLLogEvent& event);
  std::mutex m_writeLock;
};

}  // namespace vlfingerops

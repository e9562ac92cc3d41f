// The event-log client. CVLLog hands each event to the event-log service, an in-process
// COM server registered for CLSID_VLEventLogService under
// HKCR\CLSID\{337779A6-4848-428E-BE47-5C1C951794A7}\InprocServer32. The service module is
// loaded through the mini-COM's process-wide server table the first time any module of
// the process logs, and is pinned (RTLD_NODELETE) so it stays loaded until the process
// ends, whatever CoFreeUnusedLibraries decides.
//
// Linux forms: the message-resource library (ResourceDLL) is a strings file as the
// branding library is ("<id>=<text>" lines, read as data); the computer's NetBIOS name is
// the account domain name of the security layer (the host name's first label in upper
// case, at most 15 characters); VLLog::Caller names the user of the thread's
// impersonation token, else of the process token, as the security layer looks it up.
//
// Secrets: inserts added with LogEvent::AddSecret reach the service but are traced as
// "***"; raw data is never traced.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/com.h"
#include "vlplatform/registry.h"
#include "vlplatform/types.h"

// {337779A6-4848-428E-BE47-5C1C951794A7}
inline constexpr CLSID CLSID_VLEventLogService = vl::GuidLiteral("337779A6-4848-428E-BE47-5C1C951794A7");
// {FB4CA59D-9C36-4DA7-A1E8-E0E3FA7A77A0}: the application of events written without one.
inline constexpr GUID VL_DEFAULT_LOG_APPLICATION = vl::GuidLiteral("FB4CA59D-9C36-4DA7-A1E8-E0E3FA7A77A0");

// The event-log service's interface.
struct Ivleventlog : IUnknown {
  VL_INTERFACE_ID("C5DF1BE2-095B-43A1-ACE6-0E4533E1448C");
  virtual HRESULT LogEvent(const WCHAR* applicationName, DWORD level, DWORD type, DWORD category, DWORD eventId,
                           DWORD numStrings, const WCHAR** strings, DWORD rawDataSize, const BYTE* rawData) = 0;

 protected:
  ~Ivleventlog() = default;
};
inline constexpr IID IID_Ivleventlog = vl::IidOf<Ivleventlog>();

// Event levels.
constexpr LONG VL_LOG_LEVEL_ERROR = 0;
constexpr LONG VL_LOG_LEVEL_AUDIT = 1;
constexpr LONG VL_LOG_LEVEL_DETAIL = 2;
constexpr LONG VL_LOG_LEVEL_FINE = 3;

// Event types.
constexpr DWORD EVENTLOG_SUCCESS = 0;
constexpr DWORD EVENTLOG_ERROR_TYPE = 1;
constexpr DWORD EVENTLOG_WARNING_TYPE = 2;
constexpr DWORD EVENTLOG_INFORMATION_TYPE = 4;

inline constexpr char16_t kEventLogKey[] = u"SOFTWARE\\Veltrane\\EventLog";
inline constexpr char16_t kDefaultEventSource[] = u"Veltrane Ostrel";

// The syslog tag of the event-log service's records: the source text (DefaultSource, else
// kDefaultEventSource when empty) cut to kSyslogIdentMax characters, each character
// outside [A-Za-z0-9._-] replaced by '-' (a surrogate pair counts as one character).
inline constexpr size_t kSyslogIdentMax = 32;
std::string VlSyslogIdent(std::u16string_view source);

// Localized strings of the message-resource library used by the client.
constexpr UINT VL_LOG_STR_UNKNOWN_USER = 108;
constexpr UINT VL_LOG_STR_NO_TOKEN = 110;

// Type and category of a message identifier.
DWORD VlEventTypeOf(DWORD messageId);
inline DWORD VlEventCategoryOf(DWORD messageId) { return messageId & 0xFF00; }

// The NetBIOS computer name (see the header comment).
std::u16string VlComputerNetBiosName();

// The text of a code from our message table, in a LocalAlloc buffer the caller frees
// with LocalFree; ERROR_MR_MID_NOT_FOUND (317) when there is none.
DWORD VLFormatMessage(HRESULT hr, WCHAR** text);

namespace VLLog {

// The message-resource library named by ResourceDLL.
class CVLLogResource {
 public:
  CVLLogResource();
  virtual ~CVLLogResource();
  CVLLogResource(const CVLLogResource&) = delete;
  CVLLogResource& operator=(const CVLLogResource&) = delete;
  bool IsLoaded() const { return m_loaded; }
  // Identifiers above 0xFFFF are looked up as (id >> 16) + 4096; empty when absent.
  std::u16string _LoadVLString(DWORD id) const;
  static DWORD MapId(DWORD id) { return id > 0xFFFF ? (id >> 16) + 4096 : id; }

 private:
  bool m_loaded = false;
  std::map<UINT, std::u16string> m_strings;
};

class Parameter {
 public:
  Parameter() = default;
  virtual ~Parameter() = default;
  virtual std::u16string GetString() const { return {}; }
};

// The name in DOMAIN\user form: name types 0 and 3 as given; others through the host's
// name translator to type 3, or to type 9 when the translator answers "no such user".
class UserName : public Parameter {
 public:
  UserName(const WCHAR* name, DWORD nameType);
  std::u16string GetString() const override { return m_text; }

 private:
  std::u16string m_text;
};

// The account of the current user: domain, then account name.
class Caller : public Parameter {
 public:
  Caller();
  std::u16string GetString() const override { return m_domain; }
  const std::u16string& Domain() const { return m_domain; }
  const std::u16string& Account() const { return m_account; }

 private:
  std::u16string m_domain, m_account;
};

class LocalizedString : public Parameter {
 public:
  explicit LocalizedString(DWORD resourceId);
  std::u16string GetString() const override { return m_text; }

 private:
  std::u16string m_text;
};

// "<message> (0x%08X)", or "0x%08X" when there is no message.
class GetErrorMessage : public Parameter {
 public:
  explicit GetErrorMessage(HRESULT hr);
  std::u16string GetString() const override { return m_text; }

 private:
  std::u16string m_text;
};

// "%d" of the value.
std::u16string DecimalFormat(unsigned long v);

template <class T, std::u16string (*Fmt)(T)>
class FormattedValue : public Parameter {
 public:
  explicit FormattedValue(T v) : m_value(v) {}
  std::u16string GetString() const override { return Fmt(m_value); }

 private:
  T m_value;
};

// The event being built.
class LogEvent {
 public:
  LogEvent(LONG level, DWORD messageId, const GUID& application = GUID_NULL);

  void Add(const Parameter& p);
  void Add(const Caller& c);
  void Add(const UserName& u);
  void Add(const WCHAR* text);
  // An insert the service receives but the trace never shows.
  void AddSecret(const WCHAR* text);

  LONG level;
  DWORD type;
  DWORD category;
  DWORD eventId;
  GUID application;
  std::vector<std::u16string> inserts;
  std::vector<bool> secret;  // parallel to inserts
};

}  // namespace VLLog

namespace VLLog {
using DecimalValue = FormattedValue<unsigned long, &DecimalFormat>;
}

class CVLLog {
 public:
  explicit CVLLog(const WCHAR* applicationName = nullptr);
  virtual ~CVLLog() = default;

  HRESULT Log(LONG level, DWORD type, DWORD category, DWORD eventId, DWORD numStrings, const WCHAR** strings,
              DWORD rawDataSize, const BYTE* rawData, const GUID& application);
  HRESULT Log(const VLLog::LogEvent& event);

  const std::u16string& ApplicationName() const { return m_sApplicationName; }

 protected:
  HRESULT LogMasked(LONG level, DWORD type, DWORD category, DWORD eventId, DWORD numStrings, const WCHAR** strings,
                    DWORD rawDataSize, const BYTE* rawData, const GUID& application, const std::vector<bool>* secret);

  std::u16string m_sApplicationName;
};

class CVLLogEx : public CVLLog {
 public:
  CVLLogEx() : CVLLog(nullptr) {}

  HRESULT LogSimpleEventWithUserName(LONG level, DWORD messageId, const WCHAR* userName, DWORD nameType);
  // result > 1: nothing; 0 or 1: the success pair; negative: the failure pair.
  HRESULT LogTokenResult(HRESULT result, LONG successLevel, DWORD successId, LONG failureLevel, DWORD failureId,
                         const WCHAR* userName, DWORD nameType, DWORD tokenNameResourceId, bool omitCaller);
};

// Loads the service and hands it one event.
HRESULT _LogEvent(const WCHAR* applicationName, LONG level, DWORD type, DWORD category, DWORD eventId,
                  DWORD numStrings, const WCHAR** strings, DWORD rawDataSize, const BYTE* rawData);

// The event-log service: Cvleventlog, the in-process class behind CLSID_VLEventLogService,
// writes each event that passes the level filter as one syslog record (syslogrecord.h).
//
// Linux form of the provider registration: "registering" the provider opens the object's
// datagram socket, connected to the path of SyslogSocket (default /dev/log), and fixes the
// provider identifier and the syslog tag (VlSyslogIdent of DefaultSource); FinalRelease
// closes it. A send waits at most kSendTimeoutMs for room at the receiver and then fails
// with HRESULT_FROM_WIN32(ERROR_TIMEOUT); a socket path where nobody receives gives
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). Only the newer-system path exists (the client
// always passes the application's GUID text); raw data is never written.
#pragma once
#include <string>

#include "gposettings.h"
#include "syslogrecord.h"
#include "vlcommon/eventlog.h"
#include "vlplatform/comobj.h"

namespace vleventlog {

inline constexpr unsigned kSendTimeoutMs = 1000;
inline constexpr char16_t kSyslogSocketValue[] = u"SyslogSocket";
inline constexpr char kDefaultSyslogSocket[] = "/dev/log";
inline constexpr char16_t kPublishersKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers";

// The writer of one object: its provider registration (the socket) and level source.
class CLogEventExt {
 public:
  CLogEventExt() = default;
  ~CLogEventExt();
  CLogEventExt(const CLogEventExt&) = delete;
  CLogEventExt& operator=(const CLogEventExt&) = delete;

  HRESULT LogEventExt(const WCHAR* application, DWORD level, DWORD type, DWORD category, DWORD eventId,
                      DWORD numStrings, const WCHAR** strings);

 private:
  HRESULT Register(const WCHAR* candidate);

  int m_hProvider = -1;  // the connected socket; -1 until registered
  GUID m_provider{};
  std::string m_ident;
  CGetGpoSettingsController m_levels;
};

class Cvleventlog : public vl::ComClass<Cvleventlog, Ivleventlog> {
 public:
  static constexpr bool kAggregatable = false;
  static HRESULT UpdateRegistry(bool bRegister);

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT LogEvent(const WCHAR* application, DWORD level, DWORD type, DWORD category, DWORD eventId,
                   DWORD numStrings, const WCHAR** strings, DWORD rawDataSize, const BYTE* rawData) override;

 private:
  std::unique_ptr<CLogEventExt> m_ext;
};

}  // namespace vleventlog

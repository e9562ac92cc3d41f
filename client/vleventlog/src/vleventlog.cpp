/*
 * Implements the event-log object as a syslog sender. Cvleventlog::LogEvent locks the object and
 * forwards to its CLogEventExt. That object drops events above the configured log level, connects
 * a datagram socket on the first event that passes, and sends each event as one BuildRecord line.
 * Settings are read from the registry only on that first connection, and the provider GUID and
 * ident chosen then stay for the object's life.
 */
#include "vleventlog.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "vlcommon/trace.h"
#include "vlplatform/datagram.h"
#include "vlplatform/error.h"
#include "vlplatform/registry.h"
#include "vlplatform/regtext.h"
#include "vlplatform/text.h"

namespace vleventlog {

namespace {

HRESULT HrFromSocketErrno(int err) {
  switch (err) {
    // A would-block result reads as a timeout; a socket path that is absent or has no listener
    // reads as file-not-found.
    case EAGAIN: return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    case ENOENT:
    case ECONNREFUSED:
    case ENOTCONN: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    default: return vl::HResultFromErrno(err);
  }
}

// HKLM SOFTWARE\Veltrane\EventLog: DefaultSource and SyslogSocket.
struct EventLogSettings {
  bool hasDefaultSource = false;
  std::u16string defaultSource;
  std::string socketPath = kDefaultSyslogSocket;
  bool socketPathValid = true;
};

EventLogSettings ReadSettings() {
  EventLogSettings s;
  vl::RegKey key;
  // A missing key keeps the defaults: no default source, and the default socket path counted as
  // valid.
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kEventLogKey, vl::KEY_QUERY_VALUE, key) != ERROR_SUCCESS) return s;
  std::u16string text;
  // DefaultSource is kept only below 260 characters; it decides both the fallback provider and the
  // ident.
  if (key.QueryString(u"DefaultSource", text) == ERROR_SUCCESS && text.size() < 260) {
    s.hasDefaultSource = true;
    s.defaultSource = text;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(kSyslogSocketValue, &type, &data) == ERROR_SUCCESS) {
    std::u16string path;
    if (type == vl::REG_SZ) path = vl::RegBytesToString(data.data(), data.size());
    // A SyslogSocket that is present but not REG_SZ, empty or not absolute marks the settings
    // invalid, and Register then fails instead of using the default.
    s.socketPathValid = type == vl::REG_SZ && !path.empty() && path[0] == u'/';
    if (s.socketPathValid) s.socketPath = vl::U8(path);
  }
  return s;
}

bool IsPublisher(const WCHAR* application) {
  std::u16string_view name(application);
  // A backslash would reach a deeper key than a direct publisher subkey, so such names are
  // refused; only whether the key opens counts.
  if (name.empty() || name.find(u'\\') != std::u16string_view::npos) return false;
  std::u16string path = std::u16string(kPublishersKey) + u"\\" + std::u16string(name);
  vl::RegKey key;
  return vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, key) == ERROR_SUCCESS;
}

}  // namespace

CLogEventExt::~CLogEventExt() {
  if (m_hProvider >= 0) ::close(m_hProvider);
}

HRESULT CLogEventExt::Register(const WCHAR* candidate) {
  EventLogSettings settings = ReadSettings();
  GUID provider{};
  // Text that does not parse as a GUID, including the empty string given for non-publishers, falls
  // back to the default application's GUID when DefaultSource is set, otherwise to GUID_NULL.
  if (FAILED(CLSIDFromString(candidate, &provider))) {
    provider = settings.hasDefaultSource ? VL_DEFAULT_LOG_APPLICATION : GUID_NULL;
  }
  if (!settings.socketPathValid) return HRESULT_FROM_WIN32(161);  // ERROR_BAD_PATHNAME
  int fd = -1;
  int err = vl::ConnectDatagramSender(settings.socketPath, 0, kSendTimeoutMs, fd);
  // Nothing is stored on failure, so the next event tries to connect again.
  if (err != 0) return HrFromSocketErrno(err);
  m_hProvider = fd;
  m_provider = provider;
  m_ident = VlSyslogIdent(settings.defaultSource);
  return S_OK;
}

HRESULT CLogEventExt::LogEventExt(const WCHAR* application, DWORD level, DWORD type, DWORD category, DWORD eventId,
                                  DWORD numStrings, const WCHAR** strings) {
  VL_TRACE_SCOPE("CLogEventExt::_LogEventExt");
  EventDescriptor d = MakeDescriptor(type, category, eventId);
  _vlScope.TraceW(0, "Log: %ls : %lu", application ? application : u"(null)", static_cast<unsigned long>(level));
  DWORD logLevel = m_levels.LogLevel();
  _vlScope.Trace(0, "event level is %ld, log level is %ld.", static_cast<long>(level), static_cast<long>(logLevel));
  // Filtering comes before the null check, so a filtered event with no application still returns
  // S_FALSE.
  if (level > logLevel) {
    _vlScope.Trace(0, "Filtered: event level is %ld, log level is %ld.", static_cast<long>(level),
                   static_cast<long>(logLevel));
    return S_FALSE;
  }
  if (!application) return E_INVALIDARG;
  const WCHAR* candidate = IsPublisher(application) ? application : u"";
  // The first event that passes registers; later events reuse its socket, provider and ident
  // whatever their own application.
  if (m_hProvider < 0) {
    HRESULT hr = Register(candidate);
    if (FAILED(hr)) return hr;
  }
  _vlScope.Trace(0, "m_hProvider=0x%X", static_cast<unsigned>(m_hProvider));
  std::string record = BuildRecord(m_ident, static_cast<long>(getpid()), time(nullptr), eventId, d, m_provider,
                                   numStrings, strings);
  _vlScope.Trace(0, "calling EventWriteExt");
  int err = vl::SendDatagram(m_hProvider, record.data(), record.size());
  // A failed send keeps the socket for later events.
  return err == 0 ? S_OK : HrFromSocketErrno(err);
}

HRESULT Cvleventlog::FinalConstruct() {
  VL_TRACE_SCOPE("Cvleventlog::FinalConstruct");
  m_ext = std::make_unique<CLogEventExt>();
  return S_OK;
}

void Cvleventlog::FinalRelease() {
  VL_TRACE_SCOPE("Cvleventlog::FinalRelease");
  m_ext.reset();
}

HRESULT Cvleventlog::LogEvent(const WCHAR* application, DWORD level, DWORD type, DWORD category, DWORD eventId,
                              DWORD numStrings, const WCHAR** strings, DWORD, const BYTE*) {
  VL_TRACE_SCOPE("Cvleventlog::LogEvent");
  _vlScope.TraceW(0, "Log: %ls : %lu", application ? application : u"(null)", static_cast<unsigned long>(eventId));
  HRESULT hr = vl::Guard([&] {
    // Locking the object serializes the lazy Register and the shared socket between callers; the
    // raw-data arguments are not forwarded.
    std::lock_guard<Cvleventlog> g(*this);
    return m_ext->LogEventExt(application, level, type, category, eventId, numStrings, strings);
  });
  _vlScope.TraceResult("", hr);
  return hr;
}

}  // namespace vleventlog

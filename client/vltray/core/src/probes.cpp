// Environment probes, system queries, the Winlogon list and the fast-connect launch.
#include "vltraycore/probes.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "vlcommon/trace.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/process.h"
#include "vlplatform/sessionbus.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"
#include "vltraycore/settings.h"

namespace vltray {

namespace {

// Answers yes/no questions about the machine and the user for the tray agent, and builds and
// starts the fast-connect runner. Policy and settings reads go through a client API object that
// SetProbeClientApi can inject; without one, each read creates its own. The standalone answer and
// the welcome-screen answer are cached in globals guarded by g_lock, and ResetProbeCaches clears
// both so the next call reads again. Most probes catch every exception and fall back to a fixed
// answer.
std::mutex g_lock;
// -1 means not read yet; otherwise 0 or 1, the cached StandaloneMode answer.
long g_standalone = -1;
// Injected API; while empty, ProbeApi hands out a fresh instance on each call.
std::shared_ptr<CVLFPApiWr> g_api;
bool g_welcomeKnown = false;
bool g_welcome = false;
uint64_t g_welcomeTick = 0;

// The new instance made when none is injected is not stored, so each such call loads and
// initialises the client library again in CVLFPApiWr's constructor.
std::shared_ptr<CVLFPApiWr> ProbeApi() {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_api) return g_api;
  }
  return std::make_shared<CVLFPApiWr>();
}

// One policy value through the client API: the call's result and the fetched item.
struct OnePolicy {
  // GetEx runs in the constructor, so hr already holds the call result when the caller looks at
  // settings[0].
  explicit OnePolicy(const char16_t* name) : settings({name}, ProbeApi()) { hr = settings.GetEx(); }
  GPO::CPolicySettings settings;
  HRESULT hr;
};

// access with F_OK only checks that the path exists, not that it can be read or run.
bool FileExists(const std::u16string& path) { return access(vl::U8(path).c_str(), F_OK) == 0; }

}  // namespace

// The client API set by SetProbeClientApi is kept.
void ResetProbeCaches() {
  std::lock_guard<std::mutex> g(g_lock);
  g_standalone = -1;
  g_welcomeKnown = false;
}

// Passing an empty pointer makes ProbeApi create a fresh API per call again.
void SetProbeClientApi(std::shared_ptr<CVLFPApiWr> api) {
  std::lock_guard<std::mutex> g(g_lock);
  g_api = std::move(api);
}

// ---- Fast connect --------------------------------------------------------------------------

std::u16string RAPIDOR::FastConnectParameters(std::u16string_view library, std::u16string_view entry) {
  // Two quoted arguments separated by a newline, then a quoted 0: library /x/lib.so and entry Go
  // give "/x/lib.so" on one line and "Go" "0" on the next.
  std::u16string p;
  p += u'"';
  p += library;
  p += u"\"\n\"";
  p += entry;
  p += u"\" \"0\"";
  return p;
}

HRESULT RAPIDOR::LaunchRapidor_ifAvailable(std::u16string_view entry, pid_t* child) {
  VL_TRACE_SCOPE("RAPIDOR::LaunchRapidor_ifAvailable");
  // Zeroed first so the caller sees 0 on every failure path.
  if (child) *child = 0;
  std::u16string dir = GetBinDir();
  // A trailing slash lets the file names below be appended directly.
  if (!dir.empty() && dir.back() != u'/') dir += u'/';
  _vlScope.TraceW(0, "VLBinPath from registry: %ls.", dir.empty() ? u"Not Found" : dir.c_str());
  if (dir.empty()) return E_FAIL;
  std::u16string library = dir + u"libvlrapidor.so";
  bool haveLibrary = FileExists(library);
  _vlScope.TraceW(0, "Does Rapidor DLL exist? : %ls.", haveLibrary ? library.c_str() : u"Not Found");
  if (!haveLibrary) return E_FAIL;
  std::u16string runner = dir + u"vlrundll";
  bool haveRunner = FileExists(runner);
  _vlScope.TraceW(0, "Does Rapidor DLL exist? : %ls.", haveRunner ? runner.c_str() : u"Not Found");
  if (!haveRunner) return E_FAIL;
  std::u16string params = FastConnectParameters(library, entry);
  _vlScope.TraceW(0, "Execute params \"%ls\"", params.c_str());
  std::string exe = vl::U8(runner);
  // The whole parameter string is one argv entry after the program name; a non-zero result of
  // Start becomes an HRESULT through HResultFromErrno.
  int rc = vl::process::Start(exe, {exe, vl::U8(params)}, child);
  if (rc != 0) return vl::HResultFromErrno(rc);
  return S_OK;
}

// ---- Probes --------------------------------------------------------------------------------

bool IsOstrelStandaloneWksta() {
  VL_TRACE_SCOPE("IsOstrelStandaloneWksta");
  long answer;
  {
    std::lock_guard<std::mutex> g(g_lock);
    answer = g_standalone;
  }
  // The lock is released for the policy read, so two threads that both see -1 may both read the
  // policy and each stores its answer.
  if (answer < 0) {
    // Not standalone when the policy is missing, of another type or the read throws; that default
    // is cached too and is not read again until ResetProbeCaches.
    answer = 0;
    try {
      OnePolicy p(u"StandaloneMode");
      DWORD v = 0;
      if (SUCCEEDED(p.hr) && GPO::get(p.settings[0], v)) answer = v != 0;
    } catch (...) {
      _vlScope.Trace(0, "Policy read failed");
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_standalone = answer;
  }
  _vlScope.Trace(0, "returning %ld", answer);
  return answer != 0;
}

// Returns 0 when no image state can be read (missing key or value, or a name of 260 or more
// characters), 1 for any other state than IMAGE_STATE_COMPLETE (compared ignoring case), and 2
// when complete or when the read threw.
int IsCVImageReady() {
  VL_TRACE_SCOPE("IsCVImageReady");
  try {
    vl::RegKey key;
    std::u16string state;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kImageStateKey, vl::KEY_READ | vl::KEY_WOW64_64KEY, key) !=
            ERROR_SUCCESS ||
        key.QueryString(u"StateName", state) != ERROR_SUCCESS || state.size() >= 260) {
      _vlScope.Trace(0, "No OEM image: the machine is ready");
      return 0;
    }
    _vlScope.TraceW(0, "OOBE image state: %ls", state.c_str());
    if (!vl::EqualsNoCase(state, u"IMAGE_STATE_COMPLETE")) return 1;
  } catch (...) {
    _vlScope.Trace(0, "Image state read failed");
  }
  _vlScope.Trace(0, "The image is ready");
  return 2;
}

bool IsOOBEPassed() {
  VL_TRACE_SCOPE("IsOOBEPassed");
  try {
    // Only state 2 consults the stored setting; an incomplete image counts as not passed and a
    // machine without image state as passed.
    switch (IsCVImageReady()) {
      case 1:
        return false;
      case 2: {
        bool passed = false;
        CUserSettingsGet settings(kSettingsGroup, 0, ProbeApi());
        HRESULT hr = settings.GetBool(u"OOBEPassed", passed);
        // A failure is turned into a throw so the handler answers true; S_FALSE, a setting found
        // nowhere, leaves passed false instead.
        if (FAILED(hr)) vl::ThrowHr(hr);
        if (!passed) _vlScope.Trace(0, "OOBE not passed");
        return passed;
      }
      default:
        return true;
    }
  } catch (...) {
    _vlScope.Trace(0, "OOBE state read failed");
    return true;
  }
}

bool IsMachineConfigured() {
  VL_TRACE_SCOPE("IsMachineConfigured");
  bool configured = false;
  try {
    auto api = ProbeApi();
    CUserSettingsGet settings(kSettingsGroup, 0, api);
    HRESULT hr = settings.GetBool(u"MachineConfigured", configured);
    if (FAILED(hr)) vl::ThrowHr(hr);
    // When the setting is false or absent, the machine still counts as configured if the domain
    // list can't be read or is empty, or if any domain's info starts with a DWORD equal to 1.
    if (!configured) {
      ULONG count = 0;
      WCHAR** names = nullptr;
      hr = api->AuthDomainEnum(&count, &names);
      if (FAILED(hr) || count == 0 || !names) {
        _vlScope.Trace(0, "No auth domains were found");
        configured = true;
      } else {
        _vlScope.Trace(0, "%d auth domains were found", static_cast<int>(count));
        for (ULONG i = 0; i < count && !configured; ++i) {
          void* info = nullptr;
          if (SUCCEEDED(api->AuthDomainGetInfo(names[i], 0, &info)) && info) {
            DWORD state = 0;
            // Only the first four bytes of the info block are read, as the domain's state; memcpy
            // avoids an unaligned read.
            memcpy(&state, info, sizeof state);
            if (state == 1) {
              _vlScope.TraceW(0, "%ls auth domains is enabled", names[i]);
              configured = true;
            }
          }
          // Freed on every pass, also after a failed call; BufferFree skips null pointers.
          api->BufferFree(info);
        }
      }
      // Reached also when enumeration failed, so names may be null.
      api->BufferFree(names);
    }
  } catch (...) {
    _vlScope.Trace(0, "Configuration read failed");
  }
  _vlScope.Trace(0, "Machine is %s.", configured ? "configured" : "not configured");
  return configured;
}

bool HasWBFReader() {
  VL_TRACE_SCOPE("HasWBFReader");
  try {
    DWORD value = 0;
    OnePolicy p(u"MS_WINBIO_Compatibility");
    if (SUCCEEDED(p.hr)) {
      // Any successful call wins, even for an absent item, for which GPO::get answers 1; only a
      // failed call falls back to WBFDevice, where a missing value counts as 0.
      value = GPO::get(p.settings[0]);
      _vlScope.Trace(0, "MS_WINBIO_Compatibility=%d", static_cast<int>(value));
    } else {
      if (vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, kHostProcKey, u"WBFDevice", value) != ERROR_SUCCESS) value = 0;
      _vlScope.Trace(0, "WBFDevice=%d", static_cast<int>(value));
    }
    return value != 0;
  } catch (...) {
    _vlScope.Trace(0, "WBF state read failed");
    return false;
  }
}

void CheckUserPasswordReset(const std::u16string& userSid) {
  VL_TRACE_SCOPE("CheckUserPasswordReset");
  try {
    if (userSid.empty()) return;
    vl::RegKey resets;
    LSTATUS st = vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kPasswordResetsKey,
                                  vl::KEY_READ | vl::KEY_WOW64_32KEY | vl::DELETE, resets);
    if (st != ERROR_SUCCESS) {
      _vlScope.Trace(0, "Cannot open the PasswordResets registry key: %u", static_cast<unsigned>(st));
      return;
    }
    vl::RegKey flag;
    // The flag is a subkey named by the user's SID under the resets key; without it nothing
    // happens.
    if (resets.OpenSubKey(userSid, vl::KEY_READ, flag) != ERROR_SUCCESS) return;
    flag.Close();
    _vlScope.Trace(0, "Password reset is detected!");
    st = resets.DeleteTree(userSid);
    if (st != ERROR_SUCCESS) _vlScope.Trace(0, "Cannot delete the flag: %u", static_cast<unsigned>(st));
    // Enrolment is marked incomplete even when deleting the flag failed, so a leftover flag
    // repeats this on the next check.
    CUserSettingsSet(kSettingsGroup).SetDWORD(u"UserEnrollmentComplete", 0);
  } catch (...) {
    _vlScope.Trace(0, "Password reset check failed");
  }
}

// Accepts only a four-digit year, a one- or two-digit month and day, separated by hyphens with
// nothing after, a year of at least 100 and a day valid for the month. 2024-2-29 passes;
// 2023-02-29, 24-02-01 and 2024-02-01T00 fail.
bool ParseDate(std::u16string_view text, int64_t& days) {
  size_t i = 0;
  auto number = [&](size_t minDigits, size_t maxDigits, unsigned& out) {
    size_t start = i;
    out = 0;
    while (i < text.size() && i - start < maxDigits && text[i] >= u'0' && text[i] <= u'9') out = out * 10 + (text[i++] - u'0');
    return i - start >= minDigits;
  };
  unsigned y = 0, m = 0, d = 0;
  if (!number(4, 4, y) || i >= text.size() || text[i++] != u'-') return false;
  if (!number(1, 2, m) || i >= text.size() || text[i++] != u'-') return false;
  if (!number(1, 2, d) || i != text.size()) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // (m == 2 && leap) adds one day to February's 28.
  if (y < 100 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap)) return false;
  days = vl::DaysFromCivil(y, m, d);
  return true;
}

std::u16string FormatDate(int64_t days) {
  int64_t y = 0;
  unsigned m = 0, d = 0;
  vl::CivilFromDays(days, y, m, d);
  // Years outside 0 to 9999 give the text Invalid DateTime, which ParseDate rejects; otherwise
  // YYYY-MM-DD with zero padding.
  if (y < 0 || y > 9999) return u"Invalid DateTime";
  return vl::W(vl::Format("%04d-%02u-%02u", static_cast<int>(y), m, d));
}

void LocalNow(int64_t& days, int64_t& secondsOfDay) {
  uint64_t ft = vl::CurrentClock().FileTimeNow();
  // Subtracting kFileTimeUnixEpoch and dividing by 10,000,000 turns the clock's 100-nanosecond
  // count into Unix seconds.
  time_t t = static_cast<time_t>((static_cast<int64_t>(ft) - static_cast<int64_t>(vl::kFileTimeUnixEpoch)) / 10000000);
  tm local{};
  localtime_r(&t, &local);
  days = vl::DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  // 13:05:09 gives 13*3600 + 5*60 + 9 = 47109.
  secondsOfDay = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

bool IsNaggingPostponed() {
  VL_TRACE_SCOPE("IsNaggingPostponed");
  bool postponed = false;
  try {
    int64_t today = 0, seconds = 0;
    LocalNow(today, seconds);
    _vlScope.TraceW(0, "Logged: %ls", FormatDate(today).c_str());
    // Kept when the setting is absent; it parses as a long-past day, so the threshold has already
    // passed.
    std::u16string last = u"1899-12-30";
    CUserSettingsGet settings(kSettingsGroup, 0, ProbeApi());
    HRESULT hr = settings.GetString(u"NaggingPeriodTimestamp", last);
    if (FAILED(hr)) vl::ThrowHr(hr);
    _vlScope.TraceW(0, "Last: %ls", last.c_str());
    int64_t lastDay = 0;
    if (ParseDate(last, lastDay)) {
      // Administrators and other users read separate reminder policies.
      const char16_t* name =
          IsUserAdministrator()
              ? u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicyAdminNaggingPeriodReminder"
              : u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\LogonPolicyUserNaggingPeriodReminder";
      OnePolicy p(name);
      if (SUCCEEDED(p.hr)) {
        DWORD v = GPO::get(p.settings[0]);
        _vlScope.Trace(0, "Interval: %d", static_cast<int>(v));
        // Policy 2 gives 1 day, 3 gives 7, 4 gives 30, anything else 0, which never postpones; an
        // absent item reads as 1 and so gives 0. Last day 100 with policy 3 gives threshold 107:
        // today 106 postpones, 107 does not.
        int64_t interval = v == 2 ? 1 : v == 3 ? 7 : v == 4 ? 30 : 0;
        int64_t threshold = lastDay + interval;
        _vlScope.TraceW(0, "Threshold: %ls", FormatDate(threshold).c_str());
        // Now is before midnight at the start of the threshold day.
        postponed = today < threshold;
      }
    }
  } catch (...) {
    _vlScope.Trace(0, "Reminder state read failed");
    postponed = false;
  }
  _vlScope.Trace(0, "Nagging postponed: %s", postponed ? "Yes" : "No");
  return postponed;
}

void UpdateNaggingTimestamp() {
  VL_TRACE_SCOPE("UpdateNaggingTimestamp");
  try {
    int64_t today = 0, seconds = 0;
    LocalNow(today, seconds);
    // Written in the form ParseDate reads back; if the settings key could not be opened, SetString
    // answers S_FALSE, which is ignored here.
    CUserSettingsSet(kSettingsGroup).SetString(u"NaggingPeriodTimestamp", FormatDate(today));
  } catch (...) {
    _vlScope.Trace(0, "Timestamp write failed");
  }
}

bool IsThereWorkingFpReader() {
  VL_TRACE_SCOPE("IsThereWorkingFpReader");
  ULONG count = 0;
  try {
    auto api = ProbeApi();
    // Only the count is asked for (null list); a failed call, a throw or zero devices all answer
    // false.
    if (FAILED(api->EnumerateDevices(&count, nullptr))) count = 0;
  } catch (...) {
    count = 0;
  }
  _vlScope.Trace(0, "ulDevCount = %u", static_cast<unsigned>(count));
  return count != 0;
}

int CheckQuietTime() {
  VL_TRACE_SCOPE("CheckQuietTime");
  // 6 when the session bus reports notifications inhibited, 5 otherwise, including when the query
  // fails.
  int state = 5;
  bool inhibited = false;
  int e = vl::sessionbus::NotificationsInhibited(inhibited);
  if (e == 0)
    state = inhibited ? 6 : 5;
  else
    _vlScope.Trace(0, "No notification state: %s", std::strerror(e));
  _vlScope.Trace(0, "User notification state = %d", state);
  return state;
}

// ---- System queries ------------------------------------------------------------------------

bool IsLocalSystemAccount() {
  try {
    auto token = vl::sec::EffectiveToken();
    return token && token->IsSystem();
  } catch (...) {
    return false;
  }
}

bool IsUserAdministrator() {
  // The system account counts as an administrator without a group check.
  if (IsLocalSystemAccount()) return true;
  try {
    // Matches counts the user and the groups the token carries enabled.
    auto token = vl::sec::EffectiveToken();
    return token && token->Matches(vl::sec::wk::Administrators());
  } catch (...) {
    return false;
  }
}

bool IsWelcomeScreenEnabled() {
  VL_TRACE_SCOPE("IsWelcomeScreenEnabled");
  uint64_t now = vl::CurrentClock().TickCount64();
  std::lock_guard<std::mutex> g(g_lock);
  // Recomputed after 5000 ticks of TickCount64 or after ResetProbeCaches; unsigned subtraction
  // keeps the age right across a wrap of the tick count.
  if (!g_welcomeKnown || now - g_welcomeTick > 5000) {
    // Every Linux greeter is a welcome screen; there is no replaced logon dialog.
    g_welcome = true;
    g_welcomeKnown = true;
    g_welcomeTick = now;
    _vlScope.Trace(0, "returning %d", g_welcome ? 1 : 0);
  }
  return g_welcome;
}

namespace {

// Neither structure walk reads at or past this offset, whatever size the caller passes.
constexpr size_t kSmbiosLimit = 64000;

// The offset of the first structure of the type, or npos.
size_t FindStructure(const uint8_t* t, size_t size, uint8_t type) {
  // Each SMBIOS structure is a type byte, a length of at least 4 for its formatted part, then
  // strings ended by two NUL bytes. The end-of-table type 127, a short length or a structure
  // running past the limit gives npos. A structure of length 24 followed by A, NUL, NUL at offset
  // 24 puts the next one at 27.
  size_t limit = std::min(size, kSmbiosLimit);
  size_t at = 0;
  while (at + 4 <= limit) {
    uint8_t kind = t[at];
    uint8_t length = t[at + 1];
    if (kind == 127 || length == 0) return std::string::npos;
    if (length < 4 || at + length > limit) return std::string::npos;
    if (kind == type) return at;
    size_t s = at + length;
    // The string set ends with two NUL bytes.
    for (;;) {
      if (s + 1 >= limit || s >= kSmbiosLimit - 1) return std::string::npos;
      if (t[s] == 0 && t[s + 1] == 0) break;
      ++s;
    }
    at = s + 2;
  }
  return std::string::npos;
}

// Returns the 1-based string number of the structure as raw bytes; number 0, a number past the
// last string, or a string running to the limit gives empty. With strings ab and cd, number 2
// gives cd and number 3 meets the final NUL and gives empty.
std::string StructureString(const uint8_t* t, size_t size, size_t at, uint8_t number) {
  if (number == 0) return {};
  size_t limit = std::min(size, kSmbiosLimit);
  size_t s = at + t[at + 1];
  for (uint8_t n = 1;; ++n) {
    if (s >= limit || t[s] == 0) return {};
    size_t end = s;
    while (end < limit && t[end] != 0) ++end;
    if (end >= limit) return {};
    if (n == number) return std::string(reinterpret_cast<const char*>(t + s), end - s);
    s = end + 1;
  }
}

std::u16string Latin1(const std::string& s) {
  std::u16string out;
  // Each byte becomes one UTF-16 unit, so the bytes are read as ISO-8859-1.
  for (unsigned char c : s) out += static_cast<char16_t>(c);
  return out;
}

}  // namespace

// True only when the manufacturer string of the type-1 structure equals one fixed name, ignoring
// case, and bit 51 of the 8-byte characteristics at offset 10 of a type-0 structure of at least 18
// bytes is set.
bool IsCVTabletPCTable(const uint8_t* table, size_t size) {
  VL_TRACE_SCOPE("IsCVTabletPC");
  bool result = false;
  size_t system = table ? FindStructure(table, size, 1) : std::string::npos;
  if (system != std::string::npos) {
    std::u16string maker;
    // The length check keeps byte 4, the string number, inside the formatted part.
    if (table[system + 1] > 4) maker = Latin1(StructureString(table, size, system, table[system + 4]));
    _vlScope.TraceW(0, "szManufacturer = %ls", maker.c_str());
    if (vl::EqualsNoCase(maker, u"Corvane")) {
      uint64_t characteristics = 0;
      size_t bios = FindStructure(table, size, 0);
      if (bios != std::string::npos && table[bios + 1] >= 18)
        for (int b = 7; b >= 0; --b) characteristics = characteristics << 8 | table[bios + 10 + b];
      _vlScope.Trace(0, "ullCharacteristics = 0x%08X%08X", static_cast<unsigned>(characteristics >> 32),
                     static_cast<unsigned>(characteristics));
      result = (characteristics >> 51) & 1;
    }
  }
  _vlScope.Trace(0, "bResult = %d", result ? 1 : 0);
  return result;
}

bool IsCVTabletPC() {
  std::ifstream in("/sys/firmware/dmi/tables/DMI", std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return IsCVTabletPCTable(table.data(), table.size());
}

std::u16string GetKioskRecordUserName(const void* record, size_t size) {
  // A 4-byte kind in host byte order and four more header bytes precede a little-endian UTF-16
  // name; only kinds 2 and 3 carry one. The name ends at a NUL unit or the last whole byte pair: a
  // 12-byte kind-2 record with A, 0, 0, 0 after the header gives A.
  if (!record || size < 8) return {};
  const auto* b = static_cast<const uint8_t*>(record);
  uint32_t kind = 0;
  memcpy(&kind, b, 4);
  if (kind != 2 && kind != 3) return {};
  std::u16string name;
  for (size_t at = 8; at + 1 < size; at += 2) {
    char16_t c = static_cast<char16_t>(b[at] | b[at + 1] << 8);
    if (c == 0) break;
    name += c;
  }
  return name;
}

}  // namespace vltray

// PC/SC access classes and the Windows-shaped shims over pcsc-lite; see scardapih.h.
#include "cardstokens/include/scardapih.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pcscnative.h"
#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/com.h"
#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/process.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

// ---- Conversions -----------------------------------------------------------------------

namespace vlscard {

// Converts a UTF-8 multi-string to UTF-16 name by name. It stops at the first empty name, which is
// the closing zero, and appends one closing zero. For example "a\0b\0\0" gives u"a\0b\0\0", five
// units. An empty input gives u"\0\0", the Windows form of an empty list.
std::u16string MultiToWide(std::string_view multi) {
  std::u16string out;
  size_t pos = 0;
  while (pos < multi.size()) {
    size_t end = multi.find('\0', pos);
    if (end == std::string_view::npos) end = multi.size();
    if (end == pos) break;  // the closing zero
    std::u16string name;
    // A name that is not valid UTF-8 is dropped on its own; the rest of the list is still
    // converted.
    if (vl::Utf8ToUtf16Strict(multi.substr(pos, end - pos), name)) {
      out += name;
      out.push_back(u'\0');
    }
    pos = end + 1;
  }
  out.push_back(u'\0');
  // Only an empty list reaches size 1 here: any kept name already adds its own zero before the
  // closing one.
  if (out.size() == 1) out.push_back(u'\0');
  return out;
}

// The reverse of MultiToWide, from UTF-16 to UTF-8, with the same rules: it stops at the first
// empty name, drops names that fail strict conversion, and gives "\0\0" for an empty list.
std::string MultiToNarrow(std::u16string_view multi) {
  std::string out;
  size_t pos = 0;
  while (pos < multi.size()) {
    size_t end = multi.find(u'\0', pos);
    if (end == std::u16string_view::npos) end = multi.size();
    if (end == pos) break;
    std::string name;
    if (vl::Utf16ToUtf8Strict(multi.substr(pos, end - pos), name)) {
      out += name;
      out.push_back('\0');
    }
    pos = end + 1;
  }
  out.push_back('\0');
  if (out.size() == 1) out.push_back('\0');
  return out;
}

// Splits at most length units into names and stops at an empty name or at length. A name that runs
// to length without a zero still counts. For example u"x\0yz\0\0" with length 6 gives {"x", "yz"}.
// A null pointer gives an empty vector.
std::vector<std::u16string> SplitMulti(const WCHAR* multi, size_t length) {
  std::vector<std::u16string> out;
  if (!multi) return out;
  size_t pos = 0;
  while (pos < length && multi[pos]) {
    size_t end = pos;
    while (end < length && multi[end]) ++end;
    out.emplace_back(multi + pos, end - pos);
    pos = end + 1;
  }
  return out;
}

// Picks one Windows state from pcsc-lite's bit mask, testing the highest state first, so several
// set bits give the strongest one. For example 0x06 gives SCARD_PRESENT. 0x34 with protocol T=1
// gives SCARD_SPECIFIC, but with SCARD_PROTOCOL_UNDEFINED it gives SCARD_NEGOTIABLE.
DWORD CardStateFromNative(uint32_t bits, DWORD protocol) {
  if (bits & 0x40) return SCARD_SPECIFIC;
  // A powered or negotiable card that already has a protocol is treated as specific.
  if ((bits & 0x30) && protocol != SCARD_PROTOCOL_UNDEFINED) return SCARD_SPECIFIC;
  if (bits & 0x20) return SCARD_NEGOTIABLE;
  if (bits & 0x10) return SCARD_POWERED;
  if (bits & 0x08) return SCARD_SWALLOWED;
  if (bits & 0x04) return SCARD_PRESENT;
  if (bits & 0x02) return SCARD_ABSENT;
  return SCARD_UNKNOWN;
}

// Lengths must be equal; the mask only narrows the bytes compared. A null mask acts as all 0xFF,
// an exact compare. For example ATR 3B 8F against pattern 3B 80 with mask FF F0 matches, since
// 0x8F & 0xF0 is 0x80.
bool AtrMatches(const BYTE* atr, size_t atrLength, const BYTE* pattern, const BYTE* mask, size_t patternLength) {
  if (!atr || !pattern || atrLength != patternLength) return false;
  for (size_t i = 0; i < patternLength; ++i) {
    const BYTE m = mask ? mask[i] : 0xFF;
    if ((atr[i] & m) != (pattern[i] & m)) return false;
  }
  return true;
}

// Copies at most sizeof rgbAtr ATR bytes and zeroes the rest, so no bytes from an earlier call
// stay in the record. A null atr gives cbAtr 0.
void ToWindowsState(DWORD eventState, const BYTE* atr, DWORD atrLength, SCARD_READERSTATEW& out) {
  out.dwEventState = eventState;
  out.cbAtr = atr ? std::min<DWORD>(atrLength, sizeof out.rgbAtr) : 0;
  memset(out.rgbAtr, 0, sizeof out.rgbAtr);
  if (out.cbAtr) memcpy(out.rgbAtr, atr, out.cbAtr);
}

// From TS, T0, the interface bytes, the historical bytes and TCK when a protocol other
// than T=0 is named.
size_t AtrLength(const BYTE* atr, size_t max) {
  // Returns 0 whenever the declared structure runs past max. For example 3B 02 ... has no
  // interface bytes and two historical bytes, giving 4. 3B 80 01 has a TD1 that names T=1, so a
  // TCK follows, giving 4.
  if (!atr || max < 2) return 0;
  size_t pos = 1;
  BYTE y = atr[pos] >> 4;
  const size_t historical = atr[pos] & 0x0F;
  bool tck = false;
  ++pos;
  while (true) {
    const bool td = (y & 0x8) != 0;
    // Each of bits 0 to 2 of Y marks one present TA, TB or TC byte that is skipped.
    size_t step = ((y & 1) != 0) + ((y & 2) != 0) + ((y & 4) != 0);
    if (pos + step > max) return 0;
    pos += step;
    if (!td) break;
    if (pos >= max) return 0;
    const BYTE tdi = atr[pos++];
    // A TD byte whose low nibble names any protocol but T=0 means a TCK byte closes the ATR.
    if ((tdi & 0x0F) != 0) tck = true;
    y = tdi >> 4;
  }
  pos += historical + (tck ? 1 : 0);
  return pos <= max ? pos : 0;
}

namespace {

// ---- The smart-card service ----

bool Exists(const char* path) {
  // lstat examines the link itself, so a symlink counts as existing even when its target does not.
  struct stat st{};
  return lstat(path, &st) == 0;
}

// readlink does not terminate its result, so n bounds the view. A failure (-1), or a path that is
// not a link, gives false.
bool Masked(const char* path) {
  char target[64] = {};
  const ssize_t n = readlink(path, target, sizeof target - 1);
  return n > 0 && std::string_view(target, size_t(n)) == "/dev/null";
}

// Runs systemctl with fixed arguments (no shell): its exit code, -1 when it cannot run.
int Systemctl(std::vector<std::string> args) {
  // The loop keeps the last executable it finds, so /bin/systemctl is used when both paths
  // qualify.
  const char* tool = nullptr;
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (access(p, X_OK) == 0) tool = p;
  if (!tool) return -1;
  // The tool name becomes argv[0] for the process.
  args.insert(args.begin(), "systemctl");
  int status = 0;
  // A launch failure, or an exit by signal, counts as "cannot run".
  if (vl::process::RunAndWait(tool, args, &status) != 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SystemdBackend : public ServiceBackend {
 public:
  // With --quiet, is-active answers only through its exit code: 0 means active, any other code
  // means stopped, and 0 is returned when systemctl cannot run.
  DWORD Status(const std::u16string&) override {
    const int rc = Systemctl({"is-active", "--quiet", "pcscd.service"});
    return rc < 0 ? 0 : rc == 0 ? 4 : 1;  // SERVICE_RUNNING, SERVICE_STOPPED
  }
  // Windows start types in order of precedence: 4 (disabled) for a socket masked under /etc or
  // /run, 2 (automatic) when enabled, 3 (on demand) when a unit file exists, and 0xFFFFFFFF when
  // none applies.
  DWORD StartType(const std::u16string&) override {
    for (const char* dir : {"/etc/systemd/system/", "/run/systemd/system/"})
      if (Masked((std::string(dir) + "pcscd.socket").c_str())) return 4;
    if (Systemctl({"is-enabled", "--quiet", "pcscd.socket"}) == 0) return 2;
    for (const char* p : {"/etc/systemd/system/pcscd.socket", "/lib/systemd/system/pcscd.socket",
                          "/usr/lib/systemd/system/pcscd.socket"})
      if (Exists(p)) return 3;
    return 0xFFFFFFFF;
  }
  // Starts the socket unit, not the daemon itself. Any non-zero result, including systemctl not
  // running, is reported as ERROR_SERVICE_DOES_NOT_EXIST.
  DWORD Start(const std::u16string&) override {
    return Systemctl({"start", "pcscd.socket"}) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
  }
};

// Replacement backend; null selects systemd. It is atomic, so it can be swapped while other
// threads read it.
std::atomic<ServiceBackend*> g_serviceBackend{nullptr};

// The systemd backend is a function-local static, so it is created on first use.
ServiceBackend& Backend() {
  static SystemdBackend systemd;
  ServiceBackend* b = g_serviceBackend.load();
  return b ? *b : systemd;
}

}  // namespace

// The backend is not owned or deleted here; it must stay alive while anyone calls Backend().
// Passing nullptr goes back to systemd.
void SetServiceBackend(ServiceBackend* backend) { g_serviceBackend.store(backend); }

}  // namespace vlscard

namespace {

using vlscard::MultiToNarrow;
using vlscard::MultiToWide;

// ---- Shims -----------------------------------------------------------------------------

// A daemon gone under an established context.
LONG OnContext(int32_t rv) {
  // Any other code, success included, passes through unchanged.
  return rv == SCARD_F_COMM_ERROR || rv == SCARD_E_NO_SERVICE ? SCARD_E_SERVICE_STOPPED : rv;
}

// A null string becomes an empty UTF-8 string.
std::string Narrow(const WCHAR* s) { return s ? vl::U8(s) : std::string(); }

// Hands out text (with its terminators) as Windows does: length query, caller buffer or
// SCARD_AUTOALLOCATE (then out is a WCHAR** and the block is freed with SCardFreeMemory).
LONG PutText(const std::u16string& text, WCHAR* out, DWORD* pcch) {
  // n includes the terminators the caller put in text, so the counts returned are Windows-style
  // lengths with zeros. With SCARD_AUTOALLOCATE, out really points at a WCHAR*. It receives a
  // malloc block that ShimFreeMemory frees.
  const DWORD n = static_cast<DWORD>(text.size());
  if (*pcch == SCARD_AUTOALLOCATE) {
    if (!out) return SCARD_E_INVALID_PARAMETER;
    auto* block = static_cast<WCHAR*>(malloc(n * sizeof(WCHAR)));
    if (!block) return SCARD_E_NO_MEMORY;
    memcpy(block, text.data(), n * sizeof(WCHAR));
    *reinterpret_cast<WCHAR**>(out) = block;
    *pcch = n;
    return 0;
  }
  // A null buffer is a length query: only the needed count is written.
  if (!out) {
    *pcch = n;
    return 0;
  }
  // On a short buffer nothing is copied, and the needed count goes back to the caller.
  if (*pcch < n) {
    *pcch = n;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  memcpy(out, text.data(), n * sizeof(WCHAR));
  *pcch = n;
  return 0;
}

// A null length pointer writes nothing and succeeds. With SCARD_AUTOALLOCATE an empty result still
// gets a one-byte block, so the caller always has something to free.
LONG PutBytes(const BYTE* bytes, DWORD n, BYTE* out, DWORD* pcb) {
  if (!pcb) return 0;
  if (*pcb == SCARD_AUTOALLOCATE) {
    if (!out) return SCARD_E_INVALID_PARAMETER;
    auto* block = static_cast<BYTE*>(malloc(n ? n : 1));
    if (!block) return SCARD_E_NO_MEMORY;
    memcpy(block, bytes, n);
    *reinterpret_cast<BYTE**>(out) = block;
    *pcb = n;
    return 0;
  }
  if (!out) {
    *pcb = n;
    return 0;
  }
  if (*pcb < n) {
    *pcb = n;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  memcpy(out, bytes, n);
  *pcb = n;
  return 0;
}

// Errors are not passed through OnContext: without a context, a missing daemon stays
// SCARD_E_NO_SERVICE. The context value is written even on failure.
LONG ShimEstablishContext(DWORD scope, const void*, const void*, LPSCARDCONTEXT ph) {
  if (!ph) return SCARD_E_INVALID_PARAMETER;
  uintptr_t c = 0;
  const int32_t rv = vlpcsc::EstablishContext(scope, &c);
  *ph = c;
  return rv;
}

LONG ShimReleaseContext(SCARDCONTEXT c) { return OnContext(vlpcsc::ReleaseContext(c)); }

// The group argument is ignored. Every reader pcsc-lite lists is returned as a UTF-16 multi-string
// through PutText.
LONG ShimListReadersW(SCARDCONTEXT c, const WCHAR*, WCHAR* out, DWORD* pcch) {
  if (!pcch) return SCARD_E_INVALID_PARAMETER;
  std::string multi;
  const int32_t rv = vlpcsc::ListReaders(c, multi);
  if (rv != 0) return OnContext(rv);
  return PutText(MultiToWide(multi), out, pcch);
}

// The name becomes a single key under the cards key, so it must fit a key name and must not hold a
// backslash, which would make a path of subkeys.
bool ValidCardName(const WCHAR* name) {
  if (!name || !*name) return false;
  const std::u16string_view v(name);
  return v.size() <= vl::kRegMaxKeyName && v.find(u'\\') == std::u16string_view::npos;
}

// Lists card names registered under the cards key. With an ATR, it keeps only names whose stored
// ATR equals it under the stored mask. The ATR's length comes from its own bytes, so trailing
// bytes in the caller's buffer do not matter. A missing key gives an empty list and success.
LONG ShimListCardsW(SCARDCONTEXT, const BYTE* atr, const GUID*, DWORD, WCHAR* out, DWORD* pcch) {
  if (!pcch) return SCARD_E_INVALID_PARAMETER;
  const size_t atrLength = atr ? vlscard::AtrLength(atr, SCARD_ATR_LENGTH) : 0;
  std::u16string list;
  vl::RegKey cards;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, SCARD_CALAIS_CARDS_KEY, vl::KEY_READ, cards) == ERROR_SUCCESS) {
    std::u16string name;
    for (DWORD i = 0; cards.EnumKey(i, name) == ERROR_SUCCESS; ++i) {
      if (atr) {
        vl::RegKey card;
        if (cards.OpenSubKey(name, vl::KEY_READ, card) != ERROR_SUCCESS) continue;
        std::vector<uint8_t> pattern, mask;
        // A card with no ATR value, or an empty one, can never match, so it is skipped.
        if (card.QueryBinary(u"ATR", pattern) != ERROR_SUCCESS || pattern.empty()) continue;
        // A missing mask means an exact compare; a mask of another length is skipped below.
        if (card.QueryBinary(u"ATRMask", mask) != ERROR_SUCCESS) mask.assign(pattern.size(), 0xFF);
        if (mask.size() != pattern.size()) continue;
        if (!vlscard::AtrMatches(atr, atrLength, pattern.data(), mask.data(), pattern.size())) continue;
      }
      list += name;
      list.push_back(u'\0');
    }
  }
  list.push_back(u'\0');
  if (list.size() == 1) list.push_back(u'\0');
  return PutText(list, out, pcch);
}

// The UTF-8 names live in names, which is sized up front, so the c_str pointers handed to
// pcsc-lite stay valid through the wait. Event states and ATRs are copied back for every entry
// whatever the result.
LONG ShimGetStatusChangeW(SCARDCONTEXT c, DWORD timeout, SCARD_READERSTATEW* states, DWORD count) {
  if (count && !states) return SCARD_E_INVALID_PARAMETER;
  std::vector<std::string> names(count);
  std::vector<vlpcsc::ReaderState> native(count);
  for (DWORD i = 0; i < count; ++i) {
    names[i] = Narrow(states[i].szReader);
    native[i].reader = names[i].c_str();
    native[i].user = states[i].pvUserData;
    native[i].currentState = states[i].dwCurrentState;
  }
  const int32_t rv = vlpcsc::GetStatusChange(c, timeout, native.data(), count);
  for (DWORD i = 0; i < count; ++i)
    vlscard::ToWindowsState(native[i].eventState, native[i].atr, native[i].atrLength, states[i]);
  // OnContext(rv) == rv holds only for codes it did not already map to SCARD_E_SERVICE_STOPPED.
  if (rv != 0 && rv != SCARD_E_TIMEOUT && rv != SCARD_E_CANCELLED && OnContext(rv) == rv) {
    // A daemon that dies as the wait starts gives pcsc-lite's SCARD_W_SECURITY_VIOLATION:
    // one round trip tells whether it is gone.
    std::string probe;
    if (OnContext(vlpcsc::ListReaders(c, probe)) == SCARD_E_SERVICE_STOPPED) return SCARD_E_SERVICE_STOPPED;
  }
  return OnContext(rv);
}

LONG ShimCancel(SCARDCONTEXT c) { return OnContext(vlpcsc::Cancel(c)); }

// Stores the ATR, the mask (all 0xFF when null), the primary provider and the interface GUIDs
// under the card's key. The writes run in that order and stop at the first failure, which comes
// back as HRESULT_FROM_WIN32. When given, mask is read for atrLength bytes.
LONG ShimIntroduceCardTypeW(SCARDCONTEXT, const WCHAR* name, const GUID* primary, const GUID* interfaces,
                            DWORD interfaceCount, const BYTE* atr, const BYTE* mask, DWORD atrLength) {
  if (!ValidCardName(name) || !atr || atrLength == 0 || atrLength > SCARD_ATR_LENGTH ||
      (interfaceCount && !interfaces))
    return SCARD_E_INVALID_PARAMETER;
  vl::RegKey card;
  std::u16string path = std::u16string(SCARD_CALAIS_CARDS_KEY) + u"\\" + name;
  DWORD err = vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_WRITE | vl::KEY_READ, card);
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  std::vector<uint8_t> m(atrLength, 0xFF);
  if (mask) m.assign(mask, mask + atrLength);
  err = card.SetBinary(u"ATR", atr, atrLength);
  if (err == ERROR_SUCCESS) err = card.SetBinary(u"ATRMask", m.data(), m.size());
  if (err == ERROR_SUCCESS && primary) err = card.SetBinary(u"Primary Provider", primary, sizeof(GUID));
  if (err == ERROR_SUCCESS && interfaceCount)
    err = card.SetBinary(u"Supported Interfaces", interfaces, sizeof(GUID) * size_t(interfaceCount));
  return err == ERROR_SUCCESS ? 0 : HRESULT_FROM_WIN32(err);
}

// The card handle is written even when the connect fails, and the active protocol is written when
// asked for.
LONG ShimConnectW(SCARDCONTEXT c, const WCHAR* reader, DWORD share, DWORD protocols, LPSCARDHANDLE ph,
                  DWORD* active) {
  if (!reader || !ph) return SCARD_E_INVALID_PARAMETER;
  uintptr_t h = 0;
  uint32_t p = 0;
  const int32_t rv = vlpcsc::Connect(c, Narrow(reader).c_str(), share, protocols, &h, &p);
  *ph = h;
  if (active) *active = p;
  return OnContext(rv);
}

LONG ShimDisconnect(SCARDHANDLE h, DWORD disposition) { return OnContext(vlpcsc::Disconnect(h, disposition)); }

// The ATR is fetched into a 36-byte buffer. A null pcchNames skips the names. A failure handing
// out the names returns before the ATR is written.
LONG ShimStatusW(SCARDHANDLE h, WCHAR* names, DWORD* pcchNames, DWORD* state, DWORD* protocol, BYTE* atr,
                 DWORD* pcbAtr) {
  std::string multi;
  uint32_t st = 0, proto = 0, n = 0;
  uint8_t buffer[SCARD_ATR_LENGTH] = {};
  const int32_t rv = vlpcsc::Status(h, multi, &st, &proto, buffer, &n);
  if (rv != 0) return OnContext(rv);
  if (state) *state = vlscard::CardStateFromNative(st, proto);
  if (protocol) *protocol = proto;
  if (pcchNames) {
    const LONG r = PutText(MultiToWide(multi), names, pcchNames);
    if (r != 0) return r;
  }
  return PutBytes(buffer, n, atr, pcbAtr);
}

// The table's state entry: the same as ShimStatusW without the reader names.
LONG ShimState(SCARDHANDLE h, DWORD* state, DWORD* protocol, BYTE* atr, DWORD* pcbAtr) {
  return ShimStatusW(h, nullptr, nullptr, state, protocol, atr, pcbAtr);
}

// pcbReceive holds the buffer size on entry and the received length on return, even on failure.
// The receive header takes the send protocol only on success.
LONG ShimTransmit(SCARDHANDLE h, const SCARD_IO_REQUEST* sendPci, const BYTE* send, DWORD sendLength,
                  SCARD_IO_REQUEST* recvPci, BYTE* receive, DWORD* pcbReceive) {
  if (!sendPci || !send || !receive || !pcbReceive) return SCARD_E_INVALID_PARAMETER;
  uint32_t n = *pcbReceive;
  const int32_t rv = vlpcsc::Transmit(h, sendPci->dwProtocol, send, sendLength, receive, &n);
  *pcbReceive = n;
  if (rv == 0 && recvPci) recvPci->dwProtocol = sendPci->dwProtocol;
  return OnContext(rv);
}

LONG ShimBeginTransaction(SCARDHANDLE h) { return OnContext(vlpcsc::BeginTransaction(h)); }
LONG ShimEndTransaction(SCARDHANDLE h, DWORD disposition) { return OnContext(vlpcsc::EndTransaction(h, disposition)); }

// The attribute is read into a 264-byte local buffer; the length is capped to that buffer before
// it is handed out.
LONG ShimGetAttrib(SCARDHANDLE h, DWORD id, BYTE* out, DWORD* pcb) {
  if (!pcb) return SCARD_E_INVALID_PARAMETER;
  uint8_t buffer[264];
  uint32_t n = sizeof buffer;
  const int32_t rv = vlpcsc::GetAttrib(h, id, buffer, &n);
  if (rv != 0) return OnContext(rv);
  return PutBytes(buffer, std::min<uint32_t>(n, sizeof buffer), out, pcb);
}

// The returned count is written even when the call fails.
LONG ShimControl(SCARDHANDLE h, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                 DWORD* returned) {
  uint32_t n = 0;
  const int32_t rv = vlpcsc::Control(h, code, in, inLength, out, outLength, &n);
  if (returned) *returned = n;
  return OnContext(rv);
}

// Frees the malloc blocks PutText and PutBytes hand out under SCARD_AUTOALLOCATE; the context is
// ignored.
LONG ShimFreeMemory(SCARDCONTEXT, const void* p) {
  free(const_cast<void*>(p));
  return 0;
}

// An invalid name, or a card with no key, gives SCARD_E_UNKNOWN_CARD. The primary provider is
// stored as a GUID and formatted as text; the CSP and KSP names are read as strings. Any other
// provider is an invalid parameter.
LONG ShimGetCardTypeProviderNameW(SCARDCONTEXT, const WCHAR* name, DWORD provider, WCHAR* out, DWORD* pcch) {
  if (!name || !pcch) return SCARD_E_INVALID_PARAMETER;
  if (!ValidCardName(name)) return SCARD_E_UNKNOWN_CARD;
  vl::RegKey card;
  const std::u16string path = std::u16string(SCARD_CALAIS_CARDS_KEY) + u"\\" + name;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, card) != ERROR_SUCCESS) return SCARD_E_UNKNOWN_CARD;
  std::u16string text;
  DWORD err = ERROR_SUCCESS;
  switch (provider) {
    case SCARD_PROVIDER_PRIMARY: {
      std::vector<uint8_t> g;
      err = card.QueryBinary(u"Primary Provider", g);
      // A stored value that is not exactly GUID-sized is reported as ERROR_INVALID_DATA.
      if (err == ERROR_SUCCESS && g.size() != sizeof(GUID)) err = ERROR_INVALID_DATA;
      if (err == ERROR_SUCCESS) {
        GUID guid;
        memcpy(&guid, g.data(), sizeof guid);
        char16_t buf[40] = {};
        StringFromGUID2(guid, buf, 40);
        text = buf;
      }
      break;
    }
    case SCARD_PROVIDER_CSP: err = card.QueryString(u"Crypto Provider", text); break;
    case SCARD_PROVIDER_KSP: err = card.QueryString(u"Smart Card Key Storage Provider", text); break;
    default: return SCARD_E_INVALID_PARAMETER;
  }
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  // A closing zero is added, so the count handed out includes it.
  text.push_back(u'\0');
  return PutText(text, out, pcch);
}

// ---- The started event ----

// One manual-reset event per module, set while a context can be established; a thread
// follows the daemon while someone holds the event.
class StartedMonitor {
 public:
  // The first user takes an API reference for the thread and starts it; later users only share the
  // event. stopEvent_ is reset first, so a set left from an earlier Release cannot end the new
  // thread at once.
  SCARD_EVENT_HANDLE Acquire() {
    std::lock_guard<std::mutex> g(lock_);
    if (users_++ == 0) {
      CSCardAPIHelper::LoadAPI();  // the thread's own binding
      stop_ = false;
      stopEvent_.Reset();
      thread_ = std::thread([this] { Run(); });
    }
    return &event_;
  }

  // An extra Release with no users is ignored. The thread's context is cancelled under the lock,
  // so a wait in Follow returns at once. The join runs outside the lock because the thread takes
  // that lock. Only then are the event and the API reference dropped.
  void Release() {
    std::thread t;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (users_ == 0 || --users_ != 0) return;
      stop_ = true;
      stopEvent_.Set();
      if (context_) vlpcsc::Cancel(context_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    event_.Reset();
    CSCardAPIHelper::UnloadAPI();
  }

 private:
  // The context is published under the lock, so Release can cancel it. The event is set only while
  // a context exists, and cleared when establishing fails. After the daemon goes away the loop
  // retries.
  void Run() {
    while (true) {
      uintptr_t c = 0;
      if (vlpcsc::EstablishContext(SCARD_SCOPE_USER, &c) == 0) {
        {
          std::lock_guard<std::mutex> g(lock_);
          context_ = c;
          // Stop was asked before Follow could start; the context is released after the loop.
          if (stop_) break;
        }
        event_.Set();
        Follow(c);
        {
          std::lock_guard<std::mutex> g(lock_);
          context_ = 0;
        }
        vlpcsc::ReleaseContext(c);
      } else {
        event_.Reset();
      }
      // The wait is both the retry pause and the stop check.
      if (WaitForSingleObject(&stopEvent_, kRetryMs) == WAIT_OBJECT_0) return;
    }
    // Only the break reaches here, with the context it just published still held.
    std::lock_guard<std::mutex> g(lock_);
    if (context_) vlpcsc::ReleaseContext(context_);
    context_ = 0;
  }

  // Blocks on the reader list until the daemon goes away or the monitor stops.
  void Follow(uintptr_t c) {
    // The pseudo-reader whose state changes when readers are added or removed.
    vlpcsc::ReaderState pnp;
    pnp.reader = "\\\\?PnP?\\Notification";
    while (true) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (stop_) return;
      }
      // The timeout makes stop_ be rechecked each second even if Cancel came too early.
      const int32_t rv = vlpcsc::GetStatusChange(c, kFollowMs, &pnp, 1);
      if (rv == 0) {
        // The reported state becomes the new current state, minus the changed bit, so the next
        // call waits for the next change.
        pnp.currentState = pnp.eventState & ~SCARD_STATE_CHANGED;
      } else if (rv != SCARD_E_TIMEOUT && rv != SCARD_E_CANCELLED) {
        event_.Reset();
        return;
      }
    }
  }

  // Pause between attempts to reach the daemon.
  static constexpr DWORD kRetryMs = 50;
  // Longest single wait in Follow.
  static constexpr uint32_t kFollowMs = 1000;
  // Guards users_, stop_, context_ and thread_ between callers and the thread.
  std::mutex lock_;
  int users_ = 0;
  bool stop_ = false;
  // The thread's live context, 0 when it has none; Release cancels it.
  uintptr_t context_ = 0;
  std::thread thread_;
  // Set while the daemon answers; handed out as the started event.
  vl::Event event_{true, false};
  // Set by Release to end the retry wait.
  vl::Event stopEvent_{true, false};
};

StartedMonitor& Monitor() {
  // Allocated once and never deleted, so the monitor is not destroyed during static destruction.
  static auto* m = new StartedMonitor;
  return *m;
}

// Each Acquire must be paired with one Release.
SCARD_EVENT_HANDLE ShimAccessStartedEvent() { return Monitor().Acquire(); }
void ShimReleaseStartedEvent() { Monitor().Release(); }

// ---- Binding ----

std::mutex g_apiLock;
// Null means the default soname. It is read and written under g_apiLock.
const char* g_libraryName = nullptr;

// A name holding a slash is used as a path as given. Otherwise the first readable file in the
// listed directories wins, and /usr/lib is the fallback.
std::string ResolveLibrary() {
  const std::string name = g_libraryName ? g_libraryName : "libpcsclite.so.1";
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/", "/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/",
                          "/usr/lib64/", "/usr/lib/", "/lib/"}) {
    const std::string path = dir + name;
    if (access(path.c_str(), R_OK) == 0) return path;
  }
  return "/usr/lib/" + name;
}

// Adapts the platform symbol lookup to the form Bind expects.
void* LookupSymbol(void* handle, const char* name) { return vl::ModuleProc(handle, name); }

// Aggregate initialisation is positional, so these entries must follow the member order of
// SCARD_API_FUNCTIONS_LIST. On allocation failure the result is null, which LoadAPI treats as a
// failed load.
SCARD_API_FUNCTIONS_LIST* NewTable() {
  auto* t = new (std::nothrow) SCARD_API_FUNCTIONS_LIST{
      ShimEstablishContext, ShimReleaseContext, ShimListReadersW,       ShimListCardsW,
      ShimGetStatusChangeW, ShimCancel,         ShimIntroduceCardTypeW, ShimConnectW,
      ShimDisconnect,       ShimState,          ShimTransmit,           ShimBeginTransaction,
      ShimEndTransaction,   ShimGetAttrib,      ShimControl,            ShimAccessStartedEvent,
      ShimReleaseStartedEvent, ShimFreeMemory,  ShimStatusW,            ShimGetCardTypeProviderNameW};
  return t;
}

}  // namespace

// ---- CSCardAPIHelper -------------------------------------------------------------------

SCARD_API_FUNCTIONS_LIST* CSCardAPIHelper::m_pAPIFunctionsList = nullptr;
// The loaded library's handle, or null.
void* CSCardAPIHelper::m_hWinSCard = nullptr;
// Counts LoadAPI calls, including failed ones.
LONG CSCardAPIHelper::m_lAPIRefCount = 0;
// True only when the table exists and Bind succeeded.
bool CSCardAPIHelper::m_bAPILoaded = false;

// Drops one API reference.
CSCardAPIHelper::~CSCardAPIHelper() { UnloadAPI(); }

// The pointer is stored, not copied, and takes effect only at the next library load.
void CSCardAPIHelper::SetLibraryNameForTests(const char* soname) {
  std::lock_guard<std::mutex> g(g_apiLock);
  g_libraryName = soname;
}

// Every call takes a reference, even a failed one, so each LoadAPI needs its own UnloadAPI. When
// binding fails, the library stays loaded and the next call retries the bind.
bool CSCardAPIHelper::LoadAPI() {
  std::lock_guard<std::mutex> g(g_apiLock);
  ++m_lAPIRefCount;
  if (m_bAPILoaded) return true;
  if (!m_hWinSCard) {
    vl::Module module;
    if (FAILED(vl::LoadModule(ResolveLibrary(), module))) return false;
    m_hWinSCard = module.Detach();
  }
  m_pAPIFunctionsList = NewTable();
  if (m_pAPIFunctionsList && vlpcsc::Bind(m_hWinSCard, LookupSymbol)) {
    m_bAPILoaded = true;
    return true;
  }
  delete m_pAPIFunctionsList;
  m_pAPIFunctionsList = nullptr;
  return false;
}

// Only the last reference unloads. Unbind runs before the library goes, so no bound entry points
// into unloaded code.
void CSCardAPIHelper::UnloadAPI() {
  std::lock_guard<std::mutex> g(g_apiLock);
  if (--m_lAPIRefCount != 0) return;
  vlpcsc::Unbind();
  delete m_pAPIFunctionsList;
  m_pAPIFunctionsList = nullptr;
  vl::UnloadModule(m_hWinSCard);
  m_hWinSCard = nullptr;
  m_bAPILoaded = false;
}

// Null until a load has fully succeeded.
SCARD_API_FUNCTIONS_LIST* CSCardAPIHelper::GetAPI() {
  std::lock_guard<std::mutex> g(g_apiLock);
  return m_bAPILoaded ? m_pAPIFunctionsList : nullptr;
}

LONG CSCardAPIHelper::RefCount() {
  std::lock_guard<std::mutex> g(g_apiLock);
  return m_lAPIRefCount;
}

namespace {
// A null service name means SCardSvr.
std::u16string ServiceName(const WCHAR* service) { return service ? std::u16string(service) : u"SCardSvr"; }
}  // namespace

DWORD CSCardAPIHelper::GetServiceStatus(const WCHAR* service) {
  VL_TRACE_SCOPE("CSCardAPIHelper::GetServiceStatus");
  const std::u16string name = ServiceName(service);
  const DWORD state = vlscard::Backend().Status(name);
  _vlScope.Trace(0, "GetServiceStatus(%s) = %x", vl::U8(name).c_str(), state);
  return state;
}

// The registry's Start value comes first. A name with a backslash skips the registry, since it
// would change the key path. Without the value, the backend's answer is used, which is 0xFFFFFFFF
// when it knows nothing.
DWORD CSCardAPIHelper::GetServiceStartOption(const WCHAR* service) {
  VL_TRACE_SCOPE("CSCardAPIHelper::GetServiceStartOption");
  const std::u16string name = ServiceName(service);
  DWORD start = 0xFFFFFFFF;
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
  if (name.find(u'\\') != std::u16string::npos ||
      vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, key, u"Start", start) != ERROR_SUCCESS)
    start = vlscard::Backend().StartType(name);
  _vlScope.Trace(0, "CheckServicePresence(%s): start option is %x", vl::U8(name).c_str(), start);
  return start;
}

DWORD CSCardAPIHelper::StartService(const WCHAR* service) {
  VL_TRACE_SCOPE("CSCardAPIHelper::StartService");
  const std::u16string name = ServiceName(service);
  DWORD err = vlscard::Backend().Start(name);
  // A service already running counts as started.
  if (err == ERROR_SERVICE_ALREADY_RUNNING) err = ERROR_SUCCESS;
  if (err == ERROR_SUCCESS)
    _vlScope.Trace(0, "StartService(%s) succeeded", vl::U8(name).c_str());
  else
    _vlScope.Trace(0, "StartService(%s): %x", vl::U8(name).c_str(), err);
  return err;
}

// ---- CSCardAPIAdvHelper ----------------------------------------------------------------

namespace {

// AIDs that IsPIVcard, IsFIDOcard and IsPKIcard select by name; each length sent is sizeof its
// array.
constexpr BYTE kPivAid[] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
constexpr BYTE kFidoAid[] = {0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
constexpr BYTE kPkcs15Aid[] = {0xA0, 0x00, 0x00, 0x00, 0x63, 0x50, 0x4B, 0x43, 0x53, 0x2D, 0x31};

// Any mode other than shared is shown as exclusive.
const char* ModeText(DWORD mode) { return mode == SCARD_SHARE_SHARED ? "Shared" : "Exclusive"; }

// Positive results are Win32 codes and get wrapped as HRESULTs. Zero and the negative SCARD_
// codes, which already have HRESULT form, pass unchanged.
HRESULT FromTransmit(LONG rv) { return rv > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(rv)) : rv; }

// Runs a card command; a COM error gives its code, anything else E_UNEXPECTED.
template <typename F>
HRESULT Guarded(F&& f) {
  // VL_SCARD_FAIL throws through vl::ThrowHr, and this catch turns that into the returned code.
  try {
    return f();
  } catch (const vl::com_error& e) {
    return e.Error();
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// Traces a failed check with its text and raises its code.
#define VL_SCARD_FAIL(check, hr)                                              \
  do {                                                                        \
    ::TraceComTestFailure(VL_WIDEN(__FILE__), __LINE__, VL_WIDEN(check), hr); \
    ::vl::ThrowHr(hr);                                                        \
  } while (0)

}  // namespace

// Only the reader name is freed here; the card and the context are released by Terminate.
CSCardAPIAdvHelper::~CSCardAPIAdvHelper() {
  if (m_bsReaderName) SysFreeString(m_bsReaderName);
  m_bsReaderName = nullptr;
}

// Resets the connection state and establishes a user-scope context. The result is true whenever
// the API is bound: the establish result is only traced.
bool CSCardAPIAdvHelper::Initialize() {
  VL_TRACE_SCOPE("CSCardAPIAdvHelper::Initialize()");
  m_hCard = 0;
  m_lConnectCount = 0;
  m_dwActiveProtocol = 0;
  m_dwShareMode = SCARD_SHARE_SHARED;
  m_dwDisposition = SCARD_LEAVE_CARD;
  SCARD_API_FUNCTIONS_LIST* api = GetAPI();
  if (api) {
    _vlScope.Trace(0, "before SCardEstablishContext()");
    const LONG rv = api->pfnSCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &m_hContext);
    _vlScope.Trace(0, "after SCardEstablishContext(), result: 0x%08X", static_cast<unsigned>(rv));
  }
  return api != nullptr;
}

// The card is released with force before the context it belongs to.
void CSCardAPIAdvHelper::Terminate() {
  ReleaseCard(true);
  SCARD_API_FUNCTIONS_LIST* api = GetAPI();
  if (api && m_hContext) {
    api->pfnSCardReleaseContext(m_hContext);
    m_hContext = 0;
  }
}

// Shared mode, without forcing a new connection.
LONG CSCardAPIAdvHelper::OpenCard(const WCHAR* reader, DWORD protocols) {
  VL_TRACE_SCOPE("CSCardAPIHelper::OpenCard");
  return OpenCardEx(reader, protocols, SCARD_SHARE_SHARED, false);
}

// A card already open is kept, returning 0 without a new connect, when the reader matches
// case-insensitively, one of the asked protocols is the active one, the share mode matches and
// bForce is false. For example, on T=1 shared, OpenCard(R, T0|T1) keeps it, while OpenCard(R, T0)
// disconnects and reconnects.
LONG CSCardAPIAdvHelper::OpenCardEx(const WCHAR* reader, DWORD protocols, DWORD shareMode, bool bForce) {
  VL_TRACE_SCOPE("CSCardAPIHelper::OpenCardEx");
  SCARD_API_FUNCTIONS_LIST* api = GetAPI();
  if (!api || !m_hContext) return E_POINTER;
  if (m_hCard) {
    _vlScope.TraceW(0, "Card is already connected: reader %ls, protocol %x, %s mode",
                    m_bsReaderName ? m_bsReaderName : u"", m_dwActiveProtocol, ModeText(m_dwShareMode));
    // Reused only for the same reader: another reader's card is a new connection.
    const bool sameReader = reader && m_bsReaderName && vl::EqualsNoCase(std::u16string_view(reader),
                                                                          std::u16string_view(m_bsReaderName));
    if (sameReader && (protocols & m_dwActiveProtocol) && shareMode == m_dwShareMode && !bForce) return 0;
    ReleaseCard(true);
  }
  // A forced release has zeroed the count, so after a mismatch this connects again.
  if (m_lConnectCount == 0) {
    DWORD active = 0;
    const LONG rv = api->pfnSCardConnectW(m_hContext, reader, shareMode, protocols, &m_hCard, &active);
    _vlScope.Trace(0, "SCardConnect: %x", static_cast<unsigned>(rv));
    if (rv != 0) {
      m_hCard = 0;
      return rv;
    }
    // With a null reader the connect still runs, but the recorded reader, protocol and share mode
    // stay as they were.
    if (reader) {
      // The pointer test avoids freeing the string being copied when the caller passes the stored
      // name back.
      if (reader != m_bsReaderName) {
        BSTR copy = SysAllocString(reader);
        if (!copy) {
          // The new handle is closed before throwing, so no connection stays open without a reader
          // name.
          api->pfnSCardDisconnect(m_hCard, SCARD_LEAVE_CARD);
          m_hCard = 0;
          vl::ThrowHr(E_OUTOFMEMORY);
        }
        if (m_bsReaderName) SysFreeString(m_bsReaderName);
        m_bsReaderName = copy;
      }
      m_dwActiveProtocol = active;
      m_dwShareMode = shareMode;
      _vlScope.TraceW(0, "Card connected: reader %ls, protocol %x, %s mode", m_bsReaderName, m_dwActiveProtocol,
                      ModeText(m_dwShareMode));
    }
  }
  ++m_lConnectCount;
  return 0;
}

// Disconnects with m_dwDisposition when this was the last reference or force is set. The result
// tells whether references remain. For example, a count of 2 without force becomes 1 and returns
// true, and a count of 1 disconnects and returns false. With no card or API, nothing changes.
bool CSCardAPIAdvHelper::ReleaseCard(bool force) {
  VL_TRACE_SCOPE("CSCardAPIHelper::ReleaseCard");
  SCARD_API_FUNCTIONS_LIST* api = GetAPI();
  if (api && m_hCard) {
    const LONG before = m_lConnectCount--;
    if (before == 1 || force) {
      api->pfnSCardDisconnect(m_hCard, m_dwDisposition);
      m_hCard = 0;
      m_lConnectCount = 0;
      m_dwActiveProtocol = 0;
      if (m_bsReaderName) SysFreeString(m_bsReaderName);
      m_bsReaderName = nullptr;
      _vlScope.Trace(0, "Card released with option %x.", m_dwDisposition);
    }
  }
  return m_lConnectCount != 0;
}

// The reader name is copied first because ReleaseCard frees it. The unload and reload drop and
// retake this helper's API reference; the library itself is reloaded only when no other reference
// is held. The same reader is then reopened shared for T=0 or T=1.
void CSCardAPIAdvHelper::Restart() {
  std::u16string reader = m_bsReaderName ? std::u16string(m_bsReaderName) : std::u16string();
  ReleaseCard(true);
  if (SCARD_API_FUNCTIONS_LIST* api = GetAPI(); api && m_hContext) api->pfnSCardReleaseContext(m_hContext);
  m_hContext = 0;
  UnloadAPI();
  usleep(15 * 1000);
  LoadAPI();
  Initialize();
  if (!reader.empty()) OpenCard(reader.c_str(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
}

// atr36 must hold SCARD_ATR_LENGTH bytes and is zeroed first. *length is set only on success.
LONG CSCardAPIAdvHelper::GetATR(BYTE* atr36, DWORD* length) {
  SCARD_API_FUNCTIONS_LIST* api = GetAPI();
  if (!api || !m_hCard || !atr36) return SCARD_E_INVALID_HANDLE;
  memset(atr36, 0, SCARD_ATR_LENGTH);
  DWORD n = SCARD_ATR_LENGTH;
  LONG rv = api->pfnSCardGetAttrib(m_hCard, SCARD_ATTR_ATR_STRING, atr36, &n);
  if (rv != 0) {
    // Some drivers (vpcd's) refuse the attribute; the status carries the ATR too.
    n = SCARD_ATR_LENGTH;
    rv = api->pfnSCardState(m_hCard, nullptr, nullptr, atr36, &n);
  }
  if (rv == 0 && length) *length = n;
  return rv;
}

// Reads the open card's ATR and lists the registered cards matching it. Names are tried in order,
// each replacing the previous *cardName, so *cardName must be null or a CoTaskMem block on entry.
// The first name with a CSP name returns S_OK. Otherwise the result is SCARD_E_CARD_UNSUPPORTED
// with the last name tried left in *cardName.
HRESULT CSCardAPIAdvHelper::GetCardAndCSPName(WCHAR** cardName, WCHAR** cspName) {
  VL_TRACE_SCOPE("CSCardAPIHelper::GetCardAndCSPName");
  return Guarded([&]() -> HRESULT {
    if (!cardName || !cspName) VL_SCARD_FAIL("( cardName && cspName )", E_INVALIDARG);
    SCARD_API_FUNCTIONS_LIST* api = GetAPI();
    if (!api) return SCARD_E_INVALID_HANDLE;
    WCHAR readers[200];
    DWORD readersLength = 200;
    DWORD state = 0, protocol = 0;
    BYTE atr[SCARD_ATR_LENGTH] = {};
    DWORD atrLength = sizeof atr;
    // Reader names longer than 200 units make this fail with SCARD_E_INSUFFICIENT_BUFFER.
    LONG rv = api->pfnSCardStatusW(m_hCard, readers, &readersLength, &state, &protocol, atr, &atrLength);
    if (rv != 0) return FromTransmit(rv);
    WCHAR* list = nullptr;
    DWORD listLength = SCARD_AUTOALLOCATE;
    // SCARD_AUTOALLOCATE: the address of list is passed as the buffer, and the block is freed
    // below through pfnSCardFreeMemory.
    rv = api->pfnSCardListCardsW(m_hContext, atr, nullptr, 0, reinterpret_cast<WCHAR*>(&list), &listLength);
    if (rv != 0) return FromTransmit(rv);
    HRESULT result = SCARD_E_CARD_UNSUPPORTED;
    for (const std::u16string& name : vlscard::SplitMulti(list, listLength)) {
      if (*cardName) CoTaskMemFree(*cardName);
      *cardName = static_cast<WCHAR*>(CoTaskMemAlloc((name.size() + 1) * sizeof(WCHAR)));
      if (!*cardName) {
        result = E_OUTOFMEMORY;
        break;
      }
      memcpy(*cardName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
      WCHAR csp[256] = {};
      DWORD cspLength = 256;
      const LONG got = api->pfnSCardGetCardTypeProviderNameW(m_hContext, name.c_str(), SCARD_PROVIDER_CSP, csp,
                                                             &cspLength);
      _vlScope.TraceW(0, "Got CSP name with error 0x%X, SCP name is <%ls>.", static_cast<unsigned>(got), csp);
      if (got == 0) {
        *cspName = static_cast<WCHAR*>(CoTaskMemAlloc((vl::WcsLen(csp) + 1) * sizeof(WCHAR)));
        if (!*cspName) {
          result = E_OUTOFMEMORY;
          break;
        }
        memcpy(*cspName, csp, (vl::WcsLen(csp) + 1) * sizeof(WCHAR));
        result = 0;
        break;
      }
    }
    api->pfnSCardFreeMemory(m_hContext, list);
    return result;
  });
}

// Asks the reader for the card's UID. pbCardId must hold 64 bytes, since all 64 are zeroed. Only
// the data before the two status bytes is copied, at most 64 bytes. For example, 9 bytes received
// give a 7-byte ID and *pdwSize 7.
HRESULT CSCardAPIAdvHelper::GetCardID(BYTE* pbCardId, DWORD* pdwSize) {
  VL_TRACE_SCOPE("CSCardAPIAdvHelper::GetCardID()");
  return Guarded([&]() -> HRESULT {
    if (!(pdwSize && pbCardId)) VL_SCARD_FAIL("( pdwSize && pbCardId )", E_INVALIDARG);
    *pdwSize = 0;
    SCARD_API_FUNCTIONS_LIST* api = GetAPI();
    if (!api) return SCARD_E_INVALID_HANDLE;
    static constexpr BYTE kGetUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    BYTE response[128];
    DWORD received = sizeof response;
    // The header of the negotiated protocol: pcsc-lite refuses a T=1 header on a T=0 card.
    const SCARD_IO_REQUEST pci{m_dwActiveProtocol ? m_dwActiveProtocol : SCARD_PROTOCOL_T1,
                               sizeof(SCARD_IO_REQUEST)};
    _vlScope.Trace(0, "SCardTransmit(): retrieving UID...");
    const LONG rv = api->pfnSCardTransmit(m_hCard, &pci, kGetUid, sizeof kGetUid, nullptr, response, &received);
    if (rv != 0) return FromTransmit(rv);
    // The status word holds SW1 in its low byte, so 0x0090 is 90 00.
    const WORD sw = CheckResponse(response, received, true);
    if (sw != 0x0090) VL_SCARD_FAIL("( wResult == 0x0090 )", SCARD_E_UNEXPECTED);
    memset(pbCardId, 0, 64);
    const DWORD n = std::min<DWORD>(received - 2, 64);
    memcpy(pbCardId, response, n);
    *pdwSize = n;
    return S_OK;
  });
}

// Builds a SELECT by name with the AID as data and Lc set to aidLength. It is sent with the
// protocol header of the connection. Status words are traced only at traceLevel 0.
HRESULT CSCardAPIAdvHelper::SelectApplet(const BYTE* aid, BYTE aidLength, int traceLevel) {
  VL_TRACE_SCOPE_L("SelectApplet()", traceLevel);
  return Guarded([&]() -> HRESULT {
    if (!aid && aidLength) VL_SCARD_FAIL("( pbAID )", E_INVALIDARG);
    SCARD_API_FUNCTIONS_LIST* api = GetAPI();
    if (!api) return SCARD_E_INVALID_HANDLE;
    BYTE apdu[5 + 255] = {0x00, 0xA4, 0x04, 0x00, aidLength};
    if (aidLength) memcpy(apdu + 5, aid, aidLength);
    BYTE response[257];
    DWORD received = sizeof response;
    const SCARD_IO_REQUEST pci{m_dwActiveProtocol, sizeof(SCARD_IO_REQUEST)};
    const LONG rv =
        api->pfnSCardTransmit(m_hCard, &pci, apdu, DWORD(aidLength) + 5, nullptr, response, &received);
    if (rv != 0) return FromTransmit(rv);
    const WORD sw = CheckResponse(response, received, traceLevel == 0);
    // Accepted: 90 00, 61 xx (more response data, e.g. sw 0x1C61), and 62 83. Every other status
    // reads as SCARD_E_FILE_NOT_FOUND.
    if (sw == 0x0090 || (sw & 0xFF) == 0x61 || sw == 0x8362) return S_OK;
    return SCARD_E_FILE_NOT_FOUND;
  });
}

bool CSCardAPIAdvHelper::IsPIVcard() {
  VL_TRACE_SCOPE("IsPIVcard()");
  // Level 10 keeps status words out of the trace; any failure, including one in the transmit,
  // reads as false.
  const bool found = SelectApplet(kPivAid, sizeof kPivAid, 10) == S_OK;
  if (found) _vlScope.Trace(0, "found PIV/CAC applet!");
  return found;
}

bool CSCardAPIAdvHelper::IsFIDOcard() {
  VL_TRACE_SCOPE("IsFIDOcard()");
  const bool found = SelectApplet(kFidoAid, sizeof kFidoAid, 10) == S_OK;
  if (found) _vlScope.Trace(0, "found FIDO applet!");
  return found;
}

bool CSCardAPIAdvHelper::IsPKIcard() {
  VL_TRACE_SCOPE("IsPKIcard()");
  const bool found = SelectApplet(kPkcs15Aid, sizeof kPkcs15Aid, 10) == S_OK;
  if (found) _vlScope.Trace(0, "found PKI applet!");
  return found;
}

// The last two bytes form the status word, with SW1 low, so 90 00 gives 0x0090. Fewer than two
// bytes throws, and the calling Guarded turns that into SCARD_E_UNEXPECTED. Only non-success words
// are logged, and only when log is set.
WORD CSCardAPIAdvHelper::CheckResponse(const BYTE* response, DWORD length, bool log) {
  if (!response || length < 2) VL_SCARD_FAIL("( dwReceiveLen >= 2 )", SCARD_E_UNEXPECTED);
  const WORD sw = static_cast<WORD>(response[length - 2] | (response[length - 1] << 8));
  if (sw == 0x0090 || !log) return sw;
  VL_TRACE_SCOPE("APDU response");
  _vlScope.Trace(0, "%02x %02x", response[length - 2], response[length - 1]);
  return sw;
}

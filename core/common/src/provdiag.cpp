// Diagnostic helpers; see provdiag.h.
#include "vlcommon/provdiag.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "vlcommon/trace.h"
#include "vlplatform/text.h"

// Traces the bytes in rows of up to 16, each byte shown as a space and two lowercase hex digits;
// with 20 bytes the first row holds 48 characters and the second 12. A zero count or a null
// pointer traces nothing, not even the scope.
void TraceHexDump(size_t n, const BYTE* bytes, int level) {
  if (n == 0 || !bytes) return;
  VL_TRACE_SCOPE_L(" ", level);
  for (size_t line = 0; line < n; line += 16) {
    // Three characters per byte for a full row of 16, plus the terminator.
    char text[16 * 3 + 1];
    size_t used = 0;
    for (size_t i = line; i < n && i < line + 16; ++i) {
      static const char kHex[] = "0123456789abcdef";
      text[used++] = ' ';
      text[used++] = kHex[bytes[i] >> 4];
      text[used++] = kHex[bytes[i] & 0x0F];
    }
    text[used] = '\0';
    _vlScope.Trace(0, "%s", text);
  }
}

namespace {

// The version parts after ".so." of a file name; false without them.
bool SuffixVersion(const std::string& name, unsigned parts[4]) {
  // The last ".so." is used, so in "a.so.1.so.2" only "2" is parsed.
  const size_t so = name.rfind(".so.");
  if (so == std::string::npos) return false;
  size_t pos = so + 4;
  int count = 0;
  // After the last part pos becomes size() + 1, which ends the loop; a trailing dot instead gives
  // an empty part and fails.
  while (pos <= name.size()) {
    if (count == 4) return false;
    size_t end = name.find('.', pos);
    if (end == std::string::npos) end = name.size();
    // Each part must be 1 to 5 digits; five more parts than four fail.
    if (end == pos || end - pos > 5) return false;
    unsigned v = 0;
    for (size_t i = pos; i < end; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      v = v * 10 + unsigned(name[i] - '0');
    }
    // Parts above 0xFFFF fail so each fits the 16-bit half of a DWORD.
    if (v > 0xFFFF) return false;
    parts[count++] = v;
    pos = end + 1;
  }
  return count > 0;
}

}  // namespace

// The path is resolved through realpath, so a link name like "libx.so" reports the version of its
// target. For "libx.so.1.2.3" the parts are {1,2,3,0}, giving MS 0x00010002 and LS 0x00030000, and
// the product version is set to the same pair. Null out-pointers are skipped.
bool _getModuleVersion(const WCHAR* modulePath, DWORD* fileMS, DWORD* fileLS, DWORD* productMS, DWORD* productLS) {
  if (!modulePath) return false;
  const std::string path = vl::U8(modulePath);
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return false;
  std::string name = resolved;
  // realpath returns an absolute path, so a '/' is present and only the file name remains.
  name = name.substr(name.rfind('/') + 1);
  unsigned p[4] = {0, 0, 0, 0};
  if (!SuffixVersion(name, p)) return false;
  const DWORD ms = DWORD(p[0]) << 16 | p[1];
  const DWORD ls = DWORD(p[2]) << 16 | p[3];
  if (fileMS) *fileMS = ms;
  if (fileLS) *fileLS = ls;
  if (productMS) *productMS = ms;
  if (productLS) *productLS = ls;
  VL_TRACE_SCOPE("_getModuleVersion");
  _vlScope.TraceW(0, "Module %ls, File version: %d.%d.%d.%d, Product version: %d.%d.%d.%d", modulePath, p[0], p[1],
                  p[2], p[3], p[0], p[1], p[2], p[3]);
  return true;
}

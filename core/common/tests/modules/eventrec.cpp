// A stand-in event-log service that records its calls, one line each, in the file named
// by VL_EVENTREC_FILE:
//   load <pid>                          when the module is loaded
//   event|<app>|<level>|<type>|<category>|<id hex>|<count>|<insert>|...|raw=<hex>
//   translate|<name>|<type>|<wanted>
// It also answers the host's name translator for a few fixed names. Event 0xC00000DE
// fails with E_ACCESSDENIED.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vlcommon/commodule.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/nametranslator.h"
#include "vlplatform/alloc.h"
#include "vlplatform/comobj.h"
#include "vlplatform/text.h"

CVLComModule _Module(GUID_NULL, u"vltesteventrec");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)

namespace {

// Each call opens the file in append mode, writes one line and closes it again, so lines from
// separate calls and separate loads pile up in order; with no VL_EVENTREC_FILE set, or when the
// open fails, nothing is written and the caller is not told.
void Record(const std::string& line) {
  const char* path = std::getenv("VL_EVENTREC_FILE");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// The constructor of the global g_load runs when the module's static objects are initialised, so
// exactly one load line is written per load.
struct LoadRecord {
  LoadRecord() { Record("load " + std::to_string(getpid())); }
} g_load;

// Copies s together with its terminating NUL into CoTaskMemAlloc memory, the allocator the name
// result below is handed out in.
WCHAR* CoStr(const std::u16string& s) {
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  std::copy(s.c_str(), s.c_str() + s.size() + 1, p);
  return p;
}

}  // namespace

class CEventRec : public vl::ComClass<CEventRec, Ivleventlog> {
 public:
  HRESULT LogEvent(const WCHAR* app, DWORD level, DWORD type, DWORD category, DWORD id, DWORD n, const WCHAR** s,
                   DWORD rawSize, const BYTE* raw) override {
    // A null app is written as "(null)", and the id is always eight uppercase hex digits.
    std::string line = vl::FormatA("event|%ls|%u|%u|%u|%08X|%u", app ? app : u"(null)", level, type, category, id, n);
    // A null insert array or a null entry is written as "(null)" in its slot, so the line always
    // holds n insert fields.
    for (DWORD i = 0; i < n; ++i) line += "|" + (s && s[i] ? vl::U8(s[i]) : std::string("(null)"));
    line += "|raw=";
    // Each raw byte becomes two hex digits with no separator; with rawSize 0 the line ends in
    // "raw=".
    for (DWORD i = 0; i < rawSize; ++i) line += vl::Format("%02X", raw[i]);
    Record(line);
    // The line is recorded before the result is chosen, so the refused event still shows up in the
    // file.
    return id == 0xC00000DE ? E_ACCESSDENIED : S_OK;
  }
};
VL_OBJECT_ENTRY_AUTO(CLSID_VLEventLogService, CEventRec)

class CTestHost : public vl::ComClass<CTestHost, IVLNameTranslator> {
 public:
  HRESULT TranslateNames(const WCHAR* name, DWORD type, DWORD count, const DWORD* wanted,
                         VL_NAME_RESULT** result) override {
    // Only single-name requests are served; anything else is rejected before a line is recorded.
    if (!name || !result || count != 1) return E_INVALIDARG;
    Record(vl::FormatA("translate|%ls|%u|%u", name, type, wanted[0]));
    // Sized for the structure plus one entry, the only entry ever filled.
    auto* r = static_cast<VL_NAME_RESULT*>(CoTaskMemAlloc(sizeof(VL_NAME_RESULT) + sizeof(VL_NAME_ENTRY)));
    r->count = 1;
    // Every answer starts as E_FAIL with no name; only the three name and format pairs below
    // change it, and the call itself still returns S_OK.
    r->entries[0] = VL_NAME_ENTRY{wanted[0], E_FAIL, nullptr};
    std::u16string n = name;
    if (n == u"alice@test.local" && wanted[0] == VL_USER_NAME_SAM) {
      r->entries[0].status = S_OK;
      r->entries[0].name = CoStr(u"TESTDOM\\alice");
    } else if (n == u"S-1-9-77" && wanted[0] == VL_USER_NAME_SAM) {
      // The same SID fails in the SAM form but resolves in the VL form just below.
      r->entries[0].status = MakeHResult(0x80070525);
    } else if (n == u"S-1-9-77" && wanted[0] == VL_USER_NAME_VL) {
      r->entries[0].status = S_OK;
      r->entries[0].name = CoStr(u"VLDB\\bob");
    }
    *result = r;
    return S_OK;
  }
};
VL_OBJECT_ENTRY_AUTO(CLSID_FPHost, CTestHost)

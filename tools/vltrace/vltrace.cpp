// vltrace FILE...: prints trace files of this root as text. The record cipher's key is
// the TraceKey setting, readable by the system account.
//
// Output: "== FILE", the header lines, then one line per record ("thread kind text";
// control characters escaped). A file that does not decode is reported on stderr with the
// offset of its first bad byte, and nothing from that offset on is printed: no byte of a
// damaged or foreign file reaches the terminal undecoded. Exit code 0 when every file
// decoded whole, 1 otherwise, 2 for usage.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "vlcommon/trc3reader.h"
#include "vlplatform/errortext.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace {

// Prints one file; false when it did not decode whole.
bool PrintFile(const char* path, const VLTraceNS::TraceKey& key) {
  VLTraceNS::Trc3File file;
  HRESULT hr = VLTraceNS::ReadTrc3File(path, key, file);
  auto fail = [&](size_t offset, const char* what, HRESULT code) {
    std::fprintf(stderr, "vltrace: %s: offset %zu: %s: %s\n", path, offset, what, vl::ErrorText(code).c_str());
    return false;
  };
  if (!file.headerComplete) {
    if (FAILED(hr) && file.size == 0 && hr != HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)) {
      std::fprintf(stderr, "vltrace: %s: %s%s\n", path, vl::ErrorText(hr).c_str(), vl::RootOwnerNote(hr).c_str());
      return false;
    }
    struct stat st{};
    const char* what = stat(path, &st) == 0 && !S_ISREG(st.st_mode) ? "not a regular file"
                       : file.size == 0                             ? "empty file, no trace header"
                                                                    : "not a trace file (no trace header)";
    return fail(file.end, what, HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  }
  std::string text;
  std::string out = std::string("== ") + path + "\n";
  for (const auto& line : file.header) {
    if (!VLTraceNS::PrintableTraceText(line, text)) {
      std::fputs(out.c_str(), stdout);
      return fail(0, "header line is not text", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
    }
    out += text + "\n";
  }
  std::fputs(out.c_str(), stdout);
  for (const auto& r : file.records) {
    if (!VLTraceNS::PrintableTraceText(r.text, text))
      return fail(r.offset, "record text does not decode (damaged, or written with another key)",
                  HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    std::printf("%u %c %s\n", r.threadId, r.kind, text.c_str());
  }
  if (hr == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)) return fail(file.end, "record cut short", hr);
  if (FAILED(hr)) return fail(file.end, "unknown record", hr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fprintf(argc < 2 ? stderr : stdout, "usage: vltrace FILE.trc3...\n");
    return argc < 2 ? 2 : 0;
  }
  VLTraceNS::TraceKey key;
  HRESULT hr = VLTraceNS::LoadTraceKey(key);
  if (FAILED(hr)) {
    std::fprintf(stderr, "vltrace: no trace key (TraceKey under HKLM\\SOFTWARE\\Veltrane\\Tracing): %s%s\n",
                 vl::ErrorText(hr).c_str(), vl::RootOwnerNote(hr).c_str());
    if (!vl::paths::IsPrivateRoot())
      std::fprintf(stderr, "vltrace: looked in the system registry below %s; VL_ROOT=FOLDER selects a private root\n",
                   vl::paths::StateDir().c_str());
    return 1;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    std::fflush(stdout);
    if (!PrintFile(argv[i], key)) rc = 1;
  }
  return rc;
}

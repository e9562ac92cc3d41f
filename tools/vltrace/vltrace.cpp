// vltrace FILE...: prints trace files of this root as text. The record cipher's key is
// the TraceKey setting, readable by the system account.
#include <cstdio>

#include "vlcommon/trc3reader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vltrace FILE.trc3...\n");
    return 2;
  }
  VLTraceNS::TraceKey key;
  HRESULT hr = VLTraceNS::LoadTraceKey(key);
  if (FAILED(hr)) {
    std::fprintf(stderr, "vltrace: no trace key (0x%08X)\n", static_cast<unsigned>(hr));
    return 1;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    VLTraceNS::Trc3File file;
    hr = VLTraceNS::ReadTrc3File(argv[i], key, file);
    std::printf("== %s\n", argv[i]);
    for (const auto& line : file.header) std::printf("%s\n", line.c_str());
    for (const auto& r : file.records) std::printf("%u %c %s\n", r.threadId, r.kind, r.text.c_str());
    if (FAILED(hr)) {
      std::fprintf(stderr, "vltrace: %s: 0x%08X\n", argv[i], static_cast<unsigned>(hr));
      rc = 1;
    }
  }
  return rc;
}

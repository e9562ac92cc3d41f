// Reader of .trc3 trace files: the plain header lines, then the records with their texts
// deciphered. Bounds-checked: a truncated or garbage file gives an error code (and the
// records read up to the fault), never a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vlcommon/trace.h"

namespace VLTraceNS {

struct Trc3Record {
  uint32_t threadId = 0;
  char kind = 0;
  std::string text;  // deciphered
  size_t offset = 0;  // of the record head in the file
};

struct Trc3File {
  std::vector<std::string> header;  // lines without CR LF, "trace3" to "."
  bool headerComplete = false;      // the header ended with its "." line
  std::vector<Trc3Record> records;
  size_t size = 0;  // bytes read
  size_t end = 0;   // offset after the last whole header line or record: on failure the first bad offset
};

// S_OK; HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) for a missing or broken header or an unknown
// record kind; HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) for a record cut short.
HRESULT ParseTrc3(const uint8_t* data, size_t size, const TraceKey& key, Trc3File& out);
// Also HRESULT of the failed open or read; ERROR_BAD_FORMAT for what is not a regular file.
HRESULT ReadTrc3File(const std::string& path, const TraceKey& key, Trc3File& out);

// The cipher key from the TraceKey setting; ERROR_FILE_NOT_FOUND as HRESULT when there is
// none, ERROR_INVALID_DATA when it is not 24 bytes of REG_BINARY.
HRESULT LoadTraceKey(TraceKey& out);

// A header line or record text for a terminal or a text file: control characters as
// \xNN, backslashes doubled; false when it is not UTF-8.
bool PrintableTraceText(const std::string& s, std::string& out);

}  // namespace VLTraceNS

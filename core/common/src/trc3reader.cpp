/*
 * Reads trace files back. ReadTrc3File loads a whole file into memory, and ParseTrc3 splits it
 * into the CR LF header that BuildHeaderLines writes and the records that EmitRecord writes. It
 * deciphers each record's text with the given key. PrintableTraceText turns a deciphered text into
 * an escaped form for display.
 */
#include "vlcommon/trc3reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vlplatform/text.h"

namespace VLTraceNS {

namespace {
constexpr size_t kMaxHeaderLines = 4096;
}

HRESULT ParseTrc3(const uint8_t* data, size_t size, const TraceKey& key, Trc3File& out) {
  // out.end is the offset just after the last complete header line or record, so on a cut-off file
  // it tells how far reading got.
  out = Trc3File{};
  out.size = size;
  if (!data && size > 0) return E_POINTER;
  const HRESULT bad = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
  size_t pos = 0;
  // Header: CR LF lines from "trace3" to ".".
  for (;;) {
    if (out.header.size() >= kMaxHeaderLines) return bad;
    const void* lf = pos < size ? std::memchr(data + pos, '\n', size - pos) : nullptr;
    if (!lf) return bad;
    size_t end = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
    // A line must end in CR LF; a bare LF, or a line ending without CR, is a format error.
    if (end == pos || data[end - 1] != '\r') return bad;
    out.header.emplace_back(reinterpret_cast<const char*>(data + pos), end - 1 - pos);
    if (out.header.size() == 1 && out.header[0] != "trace3") return bad;
    pos = end + 1;
    out.end = pos;
    if (out.header.back() == ".") break;
  }
  out.headerComplete = true;
  // Records.
  while (pos < size) {
    // A record cut short at the end of the data gives ERROR_HANDLE_EOF, while an unknown kind
    // gives ERROR_BAD_FORMAT.
    if (size - pos < sizeof(TraceRecord)) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    TraceRecord head;
    std::memcpy(&head, data + pos, sizeof head);
    if (!IsRecordKind(head.kind)) return bad;
    pos += sizeof head;
    if (size - pos < head.length) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
    Trc3Record r;
    r.offset = pos - sizeof head;
    r.threadId = head.threadId;
    r.kind = head.kind;
    r.text.assign(reinterpret_cast<const char*>(data + pos), head.length);
    // Each record is deciphered on its own, because the cipher restarts from the IV for every
    // record.
    if (!r.text.empty()) DecipherRecordText(key, reinterpret_cast<uint8_t*>(r.text.data()), r.text.size());
    pos += head.length;
    out.end = pos;
    out.records.push_back(std::move(r));
  }
  return S_OK;
}

HRESULT ReadTrc3File(const std::string& path, const TraceKey& key, Trc3File& out) {
  out = Trc3File{};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return vl::HResultFromErrno(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // a device or folder is no trace file
    close(fd);
    return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
  }
  std::string bytes;
  // Reads in 64 KiB pieces until end of file and retries a read interrupted by a signal.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      HRESULT hr = vl::HResultFromErrno(errno);
      close(fd);
      return hr;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ParseTrc3(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key, out);
}

bool PrintableTraceText(const std::string& s, std::string& out) {
  std::u16string check;
  // Text that is not valid UTF-8 gives false and leaves out unchanged.
  if (!vl::Utf8ToUtf16Strict(s, check)) return false;
  out.clear();
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // "a\tb" becomes "a\x09b" and a backslash is doubled, so the escaped form cannot be confused
    // with the original; bytes above 0x7F pass through.
    if (u < 0x20 || u == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", u);
      out += esc;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace VLTraceNS

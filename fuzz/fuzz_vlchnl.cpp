// The channel's server side on outside bytes: the input is a run of reads, each a 16-bit
// little-endian length and that many bytes (the last read takes what is left), fed to the
// chunk assembler; every message it hands on is read, and a connection request's payload
// read as a peer record. The whole input is also read as a message and as a peer record.
// A peer record that reads must write and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "remote/vlremotedev/src/vlchnl.h"

namespace {

void CheckClientInfo(const BYTE* p, size_t n) {
  VLCHNL_CLIENT_INFO info;
  if (FAILED(VlChnlReadClientInfo(p, static_cast<ULONG>(n), info))) {
    if (info.dwKind != 0) std::abort();
    return;
  }
  if (info.szCSDVersion[kServicePackChars - 1] != 0) std::abort();
  CHeapBlob enc;
  VlChnlWriteClientInfo(info, enc);
  VLCHNL_CLIENT_INFO back;
  if (VlChnlReadClientInfo(enc.pbData, enc.cbData, back) != S_OK) std::abort();
  if (std::memcmp(&info, &back, sizeof info) != 0) std::abort();
}

void CheckMessage(const BYTE* p, size_t n) {
  ULONG type = 0;
  CHeapBlob payload;
  HRESULT hr = VlChnlReadMessage(p, static_cast<ULONG>(n), type, payload);
  if (FAILED(hr)) {
    if (payload.cbData != 0) std::abort();
    return;
  }
  if (type > VLCHNL_MSG_LAST || payload.cbData > n) std::abort();
  if (type == VLCHNL_MSG_CONNECT) CheckClientInfo(payload.pbData, payload.cbData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFu) return 0;
  CheckMessage(data, size);
  CheckClientInfo(data, size);
  CVLChnlAssembler assembler;
  auto sink = [](std::vector<BYTE>&& m) {
    if (m.size() > kMaxChannelMessage) std::abort();
    CheckMessage(m.data(), m.size());
  };
  size_t at = 0;
  while (at < size) {
    size_t n = size - at;
    if (n >= 2) {
      size_t want = data[at] | (data[at + 1] << 8);
      at += 2;
      n = want < size - at ? want : size - at;
    } else {
      at = size;
      break;
    }
    assembler.Feed(data + at, static_cast<ULONG>(n), sink);
    at += n;
  }
  return 0;
}

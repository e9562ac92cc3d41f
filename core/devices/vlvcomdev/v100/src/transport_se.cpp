/*
 * Reaches a reader through the socket its entry names. Open checks the index against a fresh
 * reader count and checks the pipe name before connecting. Transact sends a length prefix and the
 * request, then reads a prefix and a reply of that length on the same stream. Any failure closes
 * the socket.
 */
#include <chrono>
#include <cstring>
#include <thread>

#include "vlv100/transport.h"

namespace vl::v100 {

int TransportSE::Open(V100DeviceHandle* h) {
  if (!h->entry) return kOpenNoSlot;
  uint32_t count = 0;
  // A failed count or ~0u counts as no reader.
  if (V100DeviceHandler::GetInstance()->GetNumDevices(&count) != 0 || count == ~0u) count = 0;
  V100DeviceHandler::ReleaseInstance();
  if (count == 0) return kOpenNoReader;
  if (h->entry->device_index >= count) return kOpenNoSlot;
  if (!ValidPipeName(h->entry->pipe_name)) return kOpenServicePipe;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return pipe_.Connect(ReaderSocketPath(h->entry->pipe_name)) ? 0 : kOpenServicePipe;
}

int TransportSE::Close(V100DeviceHandle* h) {
  // This transport sets no pipe fields in the handle; the reader's pipe closes with it.
  if (h) h->write_pipe = 0;
  return 0;
}

bool TransportSE::Transact(V100DeviceHandle*, const uint8_t* request, uint32_t size, uint8_t* reply,
                           uint32_t* reply_size) {
  const uint32_t capacity = *reply_size;
  *reply_size = 0;
  uint8_t prefix[kPrefixSize];
  PutPrefix(prefix, size);
  bool ok = pipe_.WritePipe(prefix, kPrefixSize) && pipe_.WritePipe(request, size) &&
            pipe_.ReadPipe(prefix, kPrefixSize, read_limit_ms_);
  const uint32_t n = ok ? PrefixLength(prefix) : 0;
  // A reply length past the caller's buffer or kMaxReply fails before its body is read; a zero
  // length reads no body.
  ok = ok && n <= capacity && n <= kMaxReply && (n == 0 || pipe_.ReadPipe(reply, n, read_limit_ms_));
  // A failed exchange leaves the stream out of step: later ones fail at once.
  if (!ok) {
    pipe_.Close();
    return false;
  }
  *reply_size = n;
  return true;
}

// Always reports an empty name, one zero byte; a zero length or null buffer fails.
bool TransportSE::GetName(char* buffer, uint32_t* length) {
  if (*length == 0 || !buffer) return false;
  buffer[0] = 0;
  *length = 1;
  return true;
}

}  // namespace vl::v100

/*
 * Serves the reader on a serial line. ServeSerial waits for two mark bytes from the controller
 * (NAK for RS232, ACK for NX), takes the line faults, then reads one request: either an XMODEM
 * receive, or a 4-byte little-endian length followed by that many bytes. It asks Reader::Answer
 * and writes the reply the same way. nak and bad_check are set on the XModem object for that
 * exchange. vanish sends about half the reply and closes the port, returning false. A stop or a
 * closed but unbroken line returns true.
 */
#include <chrono>
#include <thread>

#include "vlv100sim/reader.h"

namespace vl::v100sim {

using namespace vl::v100;

namespace {

// Waits for two bytes of `mark`; false when stopped or the line went.
bool WaitMark(SerialCom& port, uint8_t mark, const std::atomic<bool>& stop) {
  // Counts consecutive mark bytes; any other byte resets the count, and a read that times out just
  // loops to recheck stop.
  int seen = 0;
  while (seen < 2) {
    if (stop || port.broken() || !port.is_open()) return false;
    uint8_t c;
    if (port.ReadByte(&c)) seen = c == mark ? seen + 1 : 0;
  }
  return true;
}

}  // namespace

bool ServeSerial(Reader& reader, SerialCom& port, Framing framing, const std::atomic<bool>& stop) {
  // The reader answers at its own pace: generous waits for the controller's bytes.
  port.SetReadLimit(800);
  port.SetTimeouts(100, 400, 400, 100, 1000);
  std::vector<uint8_t> buf(kNxMaxLength);
  for (;;) {
    if (!WaitMark(port, framing == Framing::RS232 ? xmodem::NAK : xmodem::ACK, stop)) return !port.broken();
    Faults f = reader.TakeLineFaults();
    size_t got = 0;
    XModem x(port);
    if (framing == Framing::RS232) {
      x.nak = f.nak;
      const int64_t r = x.Receive(buf.data(), buf.size());
      // Negative results and receives shorter than one 128-byte block are dropped, and the loop
      // waits for the next mark.
      if (r < 128) continue;
      got = size_t(r);
    } else {
      uint8_t len[4];
      if (!port.ReadBytes(len, 4)) continue;
      const uint32_t n = len[0] | len[1] << 8 | len[2] << 16 | uint32_t(len[3]) << 24;
      // A length of 0 or one above the buffer is refused without reading the body; its bytes are
      // then consumed by the next WaitMark.
      if (n < 1 || n > buf.size() || !port.ReadBytes(buf.data(), n)) continue;
      got = n;
    }
    std::optional<Bytes> reply = reader.Answer(buf.data(), got);
    if (!reply) continue;
    // The delay falls after the answer is built and before any reply byte is written.
    if (f.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    const size_t cut = f.vanish ? reply->size() / 2 : reply->size();
    if (framing == Framing::RS232) {
      port.WriteByte(xmodem::NAK);
      port.WriteByte(xmodem::NAK);
      // The check is corrupted on every block and resend for bad-crc all, and on one block for
      // plain bad-crc.
      x.bad_check = f.bad_crc_always ? ~0u : f.bad_crc ? 1 : 0;
      if (f.vanish) x.cut_after = 3 + int64_t(cut);
      x.Transmit(reply->data(), reply->size());
    } else {
      const uint32_t n = uint32_t(reply->size());
      const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
      port.WriteBytes(len, 4);
      port.WriteBytes(reply->data(), cut);
    }
    if (f.vanish) {
      // Closing the port ends the serial face; false tells the caller the face vanished.
      port.Close();
      return false;
    }
  }
}

}  // namespace vl::v100sim

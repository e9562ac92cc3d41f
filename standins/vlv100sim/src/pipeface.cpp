/*
 * Serves the reader's USB bulk pipes on a thread of their own. Start stores the socket, makes a
 * wake pipe and launches Run. Run polls both, reads a 12-byte prefix and then the packet in
 * pieces, hands the whole packet to Reader::Answer, and sends back a prefix and the reply the same
 * way. The line faults are taken just before each answer, so announce and vanish act on that reply
 * only. Stop writes to the wake pipe so Run's poll returns, joins, and only then closes the
 * descriptors.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "vlv100sim/reader.h"

namespace vl::v100sim {

namespace {
// One bulk transfer carries at most 64 KiB, so replies are split into pieces of this size.
constexpr size_t kPiece = 65536;

// Each piece is one message on the socket and must go out whole; a short send counts as failure.
// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
bool SendAll(int fd, const uint8_t* p, size_t n) {
  for (size_t at = 0; at < n;) {
    const size_t len = std::min(kPiece, n - at);
    if (::send(fd, p + at, len, MSG_NOSIGNAL) != ssize_t(len)) return false;
    at += len;
  }
  return true;
}
}  // namespace

void UsbPipeFace::Start(int fd) {
  fd_ = fd;
  // On failure both ends stay -1, and poll ignores a negative descriptor.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

void UsbPipeFace::Stop() {
  if (thread_.joinable()) {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int& w : wake_) {
    if (w >= 0) ::close(w);
    w = -1;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<size_t> UsbPipeFace::Received() const {
  std::lock_guard<std::mutex> l(mu_);
  return received_;
}

void UsbPipeFace::Run() {
  std::vector<uint8_t> packet, piece(kPiece + 1);
  size_t want = 0;  // packet bytes still to come; 0: a prefix is next
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    // A readable wake pipe means Stop was called.
    if (p[1].revents) return;
    const ssize_t n = ::recv(fd_, piece.data(), piece.size(), 0);
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back(size_t(n));
    }
    if (want == 0) {
      if (n != 12) continue;  // not a prefix: dropped, as a reader resyncs
      // The packet length is the little-endian u32 at bytes 8..11; for example 00 10 00 00 gives
      // 4096.
      want = piece[8] | piece[9] << 8 | piece[10] << 16 | size_t(piece[11]) << 24;
      packet.clear();
      // A length above 1 MiB, or a length of 0, leaves want at 0, so the next transfer is read as
      // a prefix again.
      if (want > (1u << 20)) want = 0;
      continue;
    }
    // Bytes past the announced length are discarded.
    packet.insert(packet.end(), piece.begin(), piece.begin() + std::min(size_t(n), want));
    want -= std::min(size_t(n), want);
    if (want) continue;
    Faults f = reader_.TakeLineFaults();
    std::optional<Bytes> reply = reader_.Answer(packet.data(), packet.size());
    if (!reply) continue;
    uint8_t prefix[12] = {};
    // announce changes only the length in the prefix; the reply bytes sent stay the same.
    const uint64_t m = f.announce >= 0 ? uint64_t(f.announce) : reply->size();
    for (int i = 0; i < 4; ++i) prefix[8 + i] = uint8_t(m >> (8 * i));
    if (::send(fd_, prefix, 12, MSG_NOSIGNAL) != 12) return;
    if (f.vanish) {
      // Vanish sends half the reply, shuts the socket down and ends Run; the descriptor itself is
      // closed later by Stop.
      SendAll(fd_, reply->data(), reply->size() / 2);
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    if (!SendAll(fd_, reply->data(), reply->size())) return;
  }
}

}  // namespace vl::v100sim

/*
 * Builds the simulated reader's replies. Answer reads the opcode, logs its name, parses the
 * request into a command, and FillReply fills every reply piece with FillDefaultReply's patterns
 * before overwriting the ones that carry the reader's state: configuration, settings, arm and
 * touch, and the image. The fault settings from the control commands shape the reply here. drop,
 * fail, wrong_class and short_len act in Answer. TakeLineFaults hands the framing faults to the
 * faces and clears the one-shot ones. Each public Reader method here takes mu_, so the control
 * threads and the faces can call concurrently.
 */
#include "vlv100sim/reader.h"

#include <cstring>

namespace vl::v100sim {

using namespace vl::v100;

namespace {
// Stores a 16-bit value little-endian.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Gives deterministic filler where byte i is seed + 7·i mod 256; for example, seed 0x10 gives 10
// 17 1E 25.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}
}  // namespace

// Walks the reply layout of the command's row and gives each piece a value valid for its kind. U32
// piece i holds 0x01020300 + i, so piece 2 is 0x01020302.
void FillDefaultReply(ICmd& cmd) {
  const Layout& l = cmd.row().reply;
  for (size_t i = 0; i < l.count; ++i) {
    const Piece& p = l.pieces[i];
    switch (p.kind) {
      case PieceKind::U32: cmd.SetU32(true, i, 0x01020300u + uint32_t(i)); break;
      case PieceKind::Block: {
        // A block without a fixed size gets 8 bytes, capped by max when max is set.
        size_t n = p.size ? p.size : 8;
        if (p.max && n > p.max) n = p.max;
        const Bytes b = Pattern(n, uint8_t(cmd.GetOpcode()));
        cmd.SetPiece(true, i, b.data(), b.size());
        break;
      }
      case PieceKind::ShortBlock: {
        const Bytes b = Pattern(5, 0x33);
        cmd.SetPiece(true, i, b.data(), b.size());
        break;
      }
      case PieceKind::Record: {
        Bytes b = Pattern(p.size, uint8_t(i));
        // A record followed by a tail holds the tail's count.
        if (i + 1 < l.count && l.pieces[i + 1].kind == PieceKind::Tail) {
          // The count sits at the tail piece's offset inside the record and is written as the u32
          // 1 (01 00 00 00), so one tail element follows.
          const uint32_t off = l.pieces[i + 1].offset;
          std::memset(b.data() + off, 0, 4);
          b[off] = 1;
        }
        cmd.SetPiece(true, i, b.data(), b.size());
        break;
      }
      case PieceKind::Tail: {
        const Bytes b = Pattern(l.pieces[i].size, 0x55);
        cmd.SetPiece(true, i, b.data(), b.size());
        break;
      }
      case PieceKind::ArgRecords: {
        // The argument is set to 2, and exactly two records of p.size bytes follow.
        cmd.SetArgument(2);
        const Bytes b = Pattern(2 * p.size, 0x66);
        cmd.SetPiece(true, i, b.data(), b.size());
        break;
      }
      case PieceKind::Many:
      case PieceKind::Rest: {
        const Bytes b = Pattern(3, 0x77);
        cmd.SetPiece(true, i, b.data(), b.size());
        break;
      }
    }
  }
}

// The configuration is 128 bytes and the settings are 64 bytes holding 0..63; the control commands
// rewrite the serial (offset 4) and the variant and revision (offsets 6 and 8).
Reader::Reader() : config_(128, 0), settings_(64, 0) {
  put16(config_, 0, 0x1FAE);  // vendor
  put16(config_, 2, 0x0021);  // product
  put16(config_, 4, 4242);    // serial
  put16(config_, 6, 1);       // model variant
  put16(config_, 8, 0x0100);  // revision
  put16(config_, 30, kWidth);
  put16(config_, 32, kHeight);
  put16(config_, 34, 500);
  for (size_t i = 0; i < settings_.size(); ++i) settings_[i] = uint8_t(i);
}

// Lift keeps image_, so a composite image taken after lifting still returns the last finger.
void Reader::Touch(Bytes image) {
  std::lock_guard<std::mutex> l(mu_);
  image_ = std::move(image);
  touched_ = true;
}
void Reader::Lift() {
  std::lock_guard<std::mutex> l(mu_);
  touched_ = false;
}
void Reader::SetSensor(uint16_t type, uint16_t rev) {
  std::lock_guard<std::mutex> l(mu_);
  put16(config_, 6, type);
  put16(config_, 8, rev);
}
void Reader::SetSerial(uint16_t serial) {
  std::lock_guard<std::mutex> l(mu_);
  put16(config_, 4, serial);
}
std::vector<std::string> Reader::History() const {
  std::lock_guard<std::mutex> l(mu_);
  return history_;
}

// Runs under mu_, taken by Answer, and always returns true.
bool Reader::FillReply(ICmd& cmd) {
  FillDefaultReply(cmd);
  switch (cmd.GetOpcode()) {
    case Atomic_Get_Config::kOpcode: cmd.SetPiece(true, 0, config_.data(), config_.size()); break;
    case Atomic_Get_Cmd::kOpcode: cmd.SetPiece(true, 0, settings_.data(), settings_.size()); break;
    // The request's first piece becomes the settings, so a later Get_Cmd returns it.
    case Atomic_Set_Cmd::kOpcode: settings_ = cmd.Piece(false, 0); break;
    case Atomic_Arm_Trigger::kOpcode: armed_ = true; break;
    // The status is 0 only while the reader is armed and a finger lies on it; otherwise it is 1.
    case Atomic_Get_Acq_Status::kOpcode: cmd.SetU32(true, 0, armed_ && touched_ ? 0 : 1); break;
    case Atomic_Get_Status::kOpcode: {
      Bytes s(32, 0);
      cmd.SetU32(true, 0, 32);
      cmd.SetPiece(true, 1, s.data(), s.size());
      break;
    }
    case Atomic_Get_Composite_Image::kOpcode: {
      // With no image of the right size yet, the reply is a white 400 x 500 image of 200000 bytes.
      if (image_.size() != size_t(kWidth) * kHeight) image_.assign(size_t(kWidth) * kHeight, 0xFF);
      cmd.SetU32(true, 0, 0);
      cmd.SetPiece(true, 1, image_.data(), image_.size());
      // Sending the image disarms, so the acquisition status returns to 1 until the next
      // Arm_Trigger.
      armed_ = false;
      break;
    }
    default: break;
  }
  return true;
}

// Returns a copy of all faults but clears only the framing ones; fail, delay_ms, drop, short_len
// and wrong_class stay set for Answer and later replies.
Faults Reader::TakeLineFaults() {
  std::lock_guard<std::mutex> l(mu_);
  Faults f = faults_;
  faults_.bad_crc = false;
  faults_.nak = 0;
  faults_.vanish = false;
  faults_.bad_crc_always = false;
  faults_.announce = -1;
  return f;
}

std::optional<Bytes> Reader::Answer(const uint8_t* request, size_t size) {
  std::lock_guard<std::mutex> l(mu_);
  // The opcode is the little-endian u32 at bytes 2..5; a request shorter than the packet overhead
  // is read as opcode 0.
  const uint32_t opcode =
      size < kPacketOverhead ? 0 : request[2] | request[3] << 8 | request[4] << 16 | uint32_t(request[5]) << 24;
  history_.push_back(FindRow(opcode) ? FindRow(opcode)->name : "unknown");
  auto cmd = CreateCommand(opcode);
  // An unknown or unparsable request is always answered with an Atomic_Error of code 1, before
  // drop or any other fault is consulted.
  if (!cmd || !cmd->ParseRequest(request, uint32_t(size))) {
    Atomic_Error err;
    err.SetErrorCode(1);
    const uint8_t* out;
    uint32_t n;
    err.BuildResponse(&out, &n);
    return Bytes(out, out + n);
  }
  // Each pending drop swallows one parsed request's reply.
  if (faults_.drop) {
    --faults_.drop;
    return std::nullopt;
  }
  std::unique_ptr<ICmd> reply;
  // A fail entry lasts until "fail OPCODE off" and wins over wrong_class, which then stays set for
  // a later request.
  if (auto f = faults_.fail.find(opcode); f != faults_.fail.end()) {
    auto err = std::make_unique<Atomic_Error>();
    err->SetErrorCode(f->second);
    reply = std::move(err);
  } else if (faults_.wrong_class) {
    faults_.wrong_class = false;
    // Get_Config is answered as Acq_Status, and any other opcode as Get_Config.
    reply = CreateCommand(opcode == Atomic_Get_Config::kOpcode ? Atomic_Get_Acq_Status::kOpcode
                                                               : Atomic_Get_Config::kOpcode);
    FillReply(*reply);
  } else {
    FillReply(*cmd);
    reply = std::move(cmd);
  }
  // A status reply (BuildResponse false with a packet) is sent; a failed build is not.
  const uint8_t* out = nullptr;
  uint32_t n = 0;
  if (!reply->BuildResponse(&out, &n) && !out) return std::nullopt;
  Bytes bytes(out, out + n);
  if (faults_.short_len >= 0) {
    // short_len cuts the reply only when it is shorter than the reply, and it is cleared either
    // way.
    if (size_t(faults_.short_len) < bytes.size()) bytes.resize(size_t(faults_.short_len));
    faults_.short_len = -1;
  }
  return bytes;
}

}  // namespace vl::v100sim

/*
 * Models one command of the reader's packet protocol. Each ICmd is tied to a Row that lists the
 * pieces of its request and reply. It holds those pieces as byte strings, each with a "present"
 * flag, and turns them into a packet or reads them back from one. A packet is a little-endian
 * header (marker, opcode, argument, payload length), then the payload of the pieces in Row order,
 * then a two-byte trailer. Build sizes every piece, writes the header through WriteHeader and then
 * writes the pieces. Parse reads the header, consumes the payload piece by piece and keeps nothing
 * from a failed parse; CreateCommand and ParseReply map an opcode to its command class.
 */
#include <cstring>
#include <new>

#include "vlcommon/trace.h"
#include "vlv100/command.h"

namespace vl::v100 {
namespace {

// Little-endian helpers, low byte first: put16(p, 0x1234) stores 0x34 then 0x12.
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// Zeros after a piece shorter than its wire size.
uint8_t* Pad(uint8_t* out, size_t wire, size_t have) {
  // Returns the position after the zeros, and nothing is written when the piece already fills or
  // exceeds its wire size; a 5-byte piece in an 8-byte slot gets 3 zero bytes.
  if (wire <= have) return out;
  std::memset(out, 0, wire - have);
  return out + (wire - have);
}

// A mask of all ones always keeps the piece; otherwise bit number `argument` decides. With when =
// 0b101 the piece appears for arguments 0 and 2 only, and any argument of 32 or more drops it.
bool Present(const Piece& p, uint16_t argument) {
  if (p.when == ~0u) return true;
  return argument < 32 && (p.when >> argument & 1);
}

}  // namespace

// Sizes both sides' piece lists to the Row's layouts with nothing present; a negative
// default_argument leaves argument_ at its initial value.
ICmd::ICmd(const Row& row) : row_(&row), opcode_(row.opcode) {
  if (row.default_argument >= 0) argument_ = uint16_t(row.default_argument);
  for (int side = 0; side < 2; ++side) {
    const Layout& l = side ? row.reply : row.request;
    pieces_[side].resize(l.count);
    present_[side].assign(l.count, false);
  }
}

ICmd::~ICmd() = default;

void ICmd::SetU32(bool reply, size_t piece, uint32_t v) {
  uint8_t b[4];
  put32(b, v);
  SetPiece(reply, piece, b, 4);
}

// A piece holding fewer than 4 bytes, including one never set, reads as the layout's default
// value; an index past the layout gives 0.
uint32_t ICmd::GetU32(bool reply, size_t piece) const {
  const Bytes& b = Piece(reply, piece);
  if (b.size() >= 4) return get32(b.data());
  const Layout& l = reply ? row_->reply : row_->request;
  return piece < l.count ? l.pieces[piece].dflt : 0;
}

void ICmd::SetPiece(bool reply, size_t piece, const void* data, size_t n) {
  // An index past the layout is ignored without error.
  if (piece >= pieces_[reply].size()) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  pieces_[reply][piece].assign(p, p + n);
  present_[reply][piece] = true;
}

const Bytes& ICmd::Piece(bool reply, size_t piece) const {
  // Out-of-range indices get a shared empty string instead of a reference into pieces_.
  static const Bytes empty;
  return piece < pieces_[reply].size() ? pieces_[reply][piece] : empty;
}

bool ICmd::Has(bool reply, size_t piece) const {
  return piece < present_[reply].size() && present_[reply][piece];
}

// Copy helpers return the advanced pointer so calls can chain; n of zero copies nothing.
uint8_t* ICmd::PutBytes(uint8_t* dst, const void* src, size_t n) {
  if (n) std::memcpy(dst, src, n);
  return dst + n;
}

const uint8_t* ICmd::GetBytes(void* dst, const uint8_t* src, size_t n) {
  if (n) std::memcpy(dst, src, n);
  return src + n;
}

// The packet buffer is not zero-filled as a whole: the pieces write every payload byte
// (padding included) and the trailer is zeroed here.
uint8_t* ICmd::WriteHeader(std::unique_ptr<uint8_t[]>& buf, uint32_t& size, uint32_t payload_length) {
  // The buffer is reused only when its size matches exactly. Otherwise it is freed and size zeroed
  // first, so an allocation failure leaves buf null, size 0 and returns nullptr.
  const size_t n = size_t(payload_length) + kPacketOverhead;
  if (!buf || size != n) {
    buf.reset();
    size = 0;
    buf.reset(new (std::nothrow) uint8_t[n]);
    if (!buf) return nullptr;
  }
  size = uint32_t(n);
  uint8_t* p = buf.get();
  p[n - 2] = p[n - 1] = 0;
  // Marker at offset 0, opcode at 2, argument at 6, payload length at 8; the returned pointer is
  // where the payload starts.
  put16(p, kMarker);
  put32(p + 2, opcode_);
  put16(p + 6, argument_);
  put32(p + 8, payload_length);
  return p + kHeaderSize;
}

const uint8_t* ICmd::ReadHeader(const uint8_t* data, uint16_t* marker, uint16_t* argument, uint32_t* length) {
  *marker = get16(data);
  // Besides filling the out-parameters, reading a header overwrites opcode_ with the opcode found
  // in the packet.
  opcode_ = get32(data + 2);
  *argument = get16(data + 6);
  *length = get32(data + 8);
  return data + kHeaderSize;
}

uint8_t* ICmd::WriteRequestHeader(uint32_t n) { return WriteHeader(request_, request_size_, n); }
uint8_t* ICmd::WriteResponseHeader(uint32_t n) { return WriteHeader(response_, response_size_, n); }
const uint8_t* ICmd::ReadRequestHeader(const uint8_t* d, uint16_t* m, uint16_t* a, uint32_t* l) {
  return ReadHeader(d, m, a, l);
}
const uint8_t* ICmd::ReadResponseHeader(const uint8_t* d, uint16_t* m, uint16_t* a, uint32_t* l) {
  return ReadHeader(d, m, a, l);
}

uint16_t ICmd::EffectiveArgument(bool reply) const {
  // For a request flagged kArgumentCountsBlocks whose argument_set_ is false, the argument is the
  // number of pieces that go out: each mandatory piece plus each optional one that was set. Three
  // pieces with an unset optional third give 2.
  if (!reply && (row_->flags & kArgumentCountsBlocks) && !argument_set_) {
    uint16_t n = 0;
    for (size_t i = 0; i < pieces_[0].size(); ++i)
      if (!row_->request.pieces[i].optional || present_[0][i]) ++n;
    return n;
  }
  return argument_;
}

bool ICmd::Build(bool reply, std::unique_ptr<uint8_t[]>& buf, uint32_t& size) {
  const Layout& l = reply ? row_->reply : row_->request;
  const std::vector<Bytes>& v = pieces_[reply];
  // With kUserRecordLimit, a first request piece of at least 16 bytes carries a 32-bit value at
  // offset 12 that may not exceed 255.
  if (!reply && (row_->flags & kUserRecordLimit) && v[0].size() >= 16 && get32(v[0].data() + 12) > 255) {
    error_ = "user record value above 255";
    return false;
  }
  // argument_ holds the effective argument only while the header is written, so the header and the
  // Present masks see it; every exit path restores the saved value.
  const uint16_t saved = argument_;
  argument_ = EffectiveArgument(reply);
  // Sizes first: every piece's wire length from what it holds.
  uint64_t total = 0;
  for (size_t i = 0; i < l.count; ++i) {
    const vl::v100::Piece& p = l.pieces[i];
    if (!Present(p, argument_) || (p.optional && !present_[reply][i])) continue;
    switch (p.kind) {
      case PieceKind::U32: total += 4; break;
      // A Block with a fixed size takes 4 length bytes plus that size, whatever it holds; one
      // without a fixed size takes its held length.
      case PieceKind::Block: total += 4 + (p.size ? p.size : v[i].size()); break;
      case PieceKind::ShortBlock:
        if (v[i].size() > 0xFFFF) { error_ = "short block above 65535 bytes"; argument_ = saved; return false; }
        total += 2 + v[i].size();
        break;
      case PieceKind::Record: total += p.size; break;
      default: total += v[i].size(); break;
    }
  }
  // Keeps payload plus overhead within the 32-bit length field.
  if (total > 0xFFFFFFFFu - kPacketOverhead) { error_ = "payload too large"; argument_ = saved; return false; }
  uint8_t* out = WriteHeader(buf, size, uint32_t(total));
  argument_ = saved;
  if (!out) { error_ = "no memory for the packet"; return false; }
  for (size_t i = 0; i < l.count; ++i) {
    const vl::v100::Piece& p = l.pieces[i];
    // Same skip rule as the sizing loop, so the bytes written add up to total.
    if (!Present(p, EffectiveArgument(reply)) || (p.optional && !present_[reply][i])) continue;
    const Bytes& b = v[i];
    uint8_t tmp[4];
    switch (p.kind) {
      case PieceKind::U32:
        // GetU32 rather than the raw bytes, so an unset value goes out as the layout default.
        put32(tmp, GetU32(reply, i));
        out = PutBytes(out, tmp, 4);
        break;
      case PieceKind::Block: {
        const uint32_t n = p.size ? p.size : uint32_t(b.size());
        put32(tmp, n);
        out = PutBytes(out, tmp, 4);
        // Held bytes beyond the fixed size are cut off and fewer are zero-padded: a 6-byte piece
        // in a 4-byte Block writes length 4 and its first 4 bytes.
        out = Pad(PutBytes(out, b.data(), std::min<size_t>(n, b.size())), n, b.size());
        break;
      }
      case PieceKind::ShortBlock:
        put16(tmp, uint16_t(b.size()));
        out = PutBytes(out, tmp, 2);
        out = PutBytes(out, b.data(), b.size());
        break;
      case PieceKind::Record:
        out = Pad(PutBytes(out, b.data(), std::min<size_t>(p.size, b.size())), p.size, b.size());
        break;
      default: out = PutBytes(out, b.data(), b.size()); break;
    }
  }
  return true;
}

bool ICmd::Parse(bool reply, const uint8_t* data, uint32_t size) {
  const auto fail = [&](const char* why) {
    error_ = std::string(why) + " (" + std::to_string(size) + " bytes received)";
    return false;
  };
  // A failure here leaves the pieces untouched.
  if (!data || size < kPacketOverhead) return fail("fewer than 14 bytes");
  uint16_t marker, argument;
  uint32_t length;
  const uint8_t* p = reply ? ReadResponseHeader(data, &marker, &argument, &length)
                           : ReadRequestHeader(data, &marker, &argument, &length);
  // The received marker, length and argument are kept even if the payload check below fails.
  received_marker_ = marker;
  received_length_ = length;
  argument_ = argument;
  // The declared payload must fit in what follows the header; bytes beyond it, such as the
  // trailer, are not examined.
  if (length > size - kHeaderSize) return fail("payload length beyond the received bytes");
  const Layout& l = reply ? row_->reply : row_->request;
  // The previous pieces' storage is reused; a failed parse leaves no piece behind.
  std::vector<Bytes> out = std::move(pieces_[reply]);
  out.resize(l.count);
  std::vector<bool> present(l.count, false);
  const auto failed = [&](const char* why) {
    for (Bytes& b : out) b.clear();
    pieces_[reply] = std::move(out);
    present_[reply].assign(l.count, false);
    return fail(why);
  };
  // left counts payload bytes not yet consumed; each take copies n bytes into piece i, advances p
  // and marks the piece present.
  uint64_t left = length;
  const auto take = [&](size_t i, uint64_t n) {
    out[i].assign(p, p + n);
    p += n;
    left -= n;
    present[i] = true;
  };
  for (size_t i = 0; i < l.count; ++i) {
    const vl::v100::Piece& pc = l.pieces[i];
    if (!Present(pc, argument)) continue;
    // An optional piece counts as absent only when the payload has already run out.
    if (pc.optional && left == 0) continue;
    switch (pc.kind) {
      case PieceKind::U32:
        if (left < 4) return failed("value beyond the payload");
        take(i, 4);
        break;
      case PieceKind::Block:
      case PieceKind::ShortBlock: {
        const uint32_t w = pc.kind == PieceKind::Block ? 4 : 2;
        if (left < w) return failed("block count beyond the payload");
        // Blocks store only their data, without the length prefix; a fixed size must match
        // exactly, and max caps the length when nonzero.
        const uint32_t n = w == 4 ? get32(p) : get16(p);
        p += w;
        left -= w;
        if (n > left) return failed(w == 4 ? "block beyond the payload" : "short block beyond the payload");
        if (pc.size && n != pc.size) return failed("block of the wrong size");
        if (pc.max && n > pc.max) return failed("block above its capacity");
        take(i, n);
        break;
      }
      case PieceKind::Record:
        if (left < pc.size) return failed("record beyond the payload");
        take(i, pc.size);
        break;
      case PieceKind::Tail: {
        const Bytes& before = out[i - 1];
        if (before.size() < pc.offset + 4) return failed("count outside its record");
        // A Tail holds as many records as the count stored at `offset` in the piece before it: a
        // count of 3 with 8-byte records takes 24 bytes.
        const uint64_t n = uint64_t(get32(before.data() + pc.offset)) * pc.size;
        if (n > left) return failed("records beyond the payload");
        take(i, n);
        break;
      }
      case PieceKind::ArgRecords: {
        // The header argument is the record count: argument 5 with 12-byte records takes 60 bytes.
        const uint64_t n = uint64_t(argument) * pc.size;
        if (n > left) return failed("records beyond the payload");
        take(i, n);
        break;
      }
      case PieceKind::Many: {
        if (left < 4) return failed("count beyond the payload");
        // A count c, c 32-bit sizes, then the blocks, all stored raw in one piece: c = 2 with
        // sizes 3 and 5 takes 4 + 8 + 8 = 20 bytes.
        const uint64_t c = get32(p);
        if (c * 4 > left - 4) return failed("sizes beyond the payload");
        uint64_t sum = 4 + c * 4;
        for (uint64_t k = 0; k < c; ++k) sum += get32(p + 4 + 4 * k);
        if (sum > left) return failed("blocks beyond the payload");
        take(i, sum);
        break;
      }
      case PieceKind::Rest: take(i, left); break;
    }
  }
  // Every payload byte must belong to a piece.
  if (left) return failed("trailing bytes after the pieces");
  pieces_[reply] = std::move(out);
  present_[reply] = std::move(present);
  error_.clear();
  return true;
}

bool ICmd::BuildRequest(const uint8_t** out, uint32_t* size) {
  // On success *out points into request_, which the command owns and the next build may replace.
  if (!Build(false, request_, request_size_)) return false;
  *out = request_.get();
  *size = request_size_;
  return true;
}

bool ICmd::BuildResponse(const uint8_t** out, uint32_t* size) {
  // Unless the Row has kNoStatusReply, a nonzero status_ ends the call here: BuildStatusResponse
  // has already handed out its header-only packet and reported false.
  if (!(row_->flags & kNoStatusReply) && !BuildStatusResponse(out, size)) return false;
  if (!Build(true, response_, response_size_)) return false;
  *out = response_.get();
  *size = response_size_;
  return true;
}

bool ICmd::BuildStatusResponse(const uint8_t** out, uint32_t* size) {
  // Zero status builds no status packet and lets the normal reply follow. Otherwise a payload-free
  // header carries status_ as its argument, and out and size are set only if the buffer was
  // allocated.
  if (status_ == 0) return true;
  const uint16_t saved = argument_;
  argument_ = uint16_t(status_);
  uint8_t* p = WriteResponseHeader(0);
  argument_ = saved;
  if (p) {
    *out = response_.get();
    *size = response_size_;
  }
  return false;
}

bool ICmd::ParseRequest(const uint8_t* data, uint32_t size) { return Parse(false, data, size); }
bool ICmd::ParseResponse(const uint8_t* data, uint32_t size) { return Parse(true, data, size); }

Atomic_Error::Atomic_Error() : ICmd(*FindRow(kOpcode)) {}
// The request of this command is never built; only its reply is handled.
bool Atomic_Error::BuildRequest(const uint8_t**, uint32_t*) { return false; }

Macro_ID_Enroll_User_Record::Macro_ID_Enroll_User_Record() : ICmd(*FindRow(kOpcode)) {}

// VL_V100_COMMANDS is applied twice: here to define a constructor per listed command, and in
// CreateCommand to add a switch case per opcode.
#define VL_V100_CTOR(op, cls) \
  cls::cls() : ICmd(*FindRow(kOpcode)) {}
VL_V100_COMMANDS(VL_V100_CTOR)
#undef VL_V100_CTOR

void SetOption(ICmd& cmd, uint16_t id, const void* data, size_t n) {
  // The option id travels as the header argument and its value as request piece 0.
  cmd.SetArgument(id);
  cmd.SetPiece(false, 0, data, n);
}

std::unique_ptr<ICmd> CreateCommand(uint32_t opcode) {
  try {
    // Unknown opcodes give nullptr, as does an allocation failure while constructing.
    switch (opcode) {
#define VL_V100_CASE(op, cls) \
  case op: return std::make_unique<cls>();
      VL_V100_COMMANDS(VL_V100_CASE)
#undef VL_V100_CASE
      case Atomic_Error::kOpcode: return std::make_unique<Atomic_Error>();
      case Macro_ID_Enroll_User_Record::kOpcode: return std::make_unique<Macro_ID_Enroll_User_Record>();
      default: return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Creates the command named by the reply's opcode (bytes 2 to 5) and parses the reply into it. Any
// failure is traced, copied to *error when given, and returns nullptr.
std::unique_ptr<ICmd> ParseReply(const uint8_t* data, size_t size, std::string* error) {
  const auto fail = [&](const std::string& why) -> std::unique_ptr<ICmd> {
    VL_TRACE_SCOPE("V100::ParseReply");
    _vlScope.Trace(0, "reply parse failure: %s", why.c_str());
    if (error) *error = why;
    return nullptr;
  };
  if (!data || size < kPacketOverhead)
    return fail("fewer than 14 bytes (" + std::to_string(size) + " bytes received)");
  // Parse takes a 32-bit size, so larger buffers are refused before the cast.
  if (size > 0xFFFFFFFFu) return fail("reply too large");
  auto cmd = CreateCommand(get32(data + 2));
  if (!cmd) return fail("reply opcode unknown (" + std::to_string(size) + " bytes received)");
  if (!cmd->ParseResponse(data, uint32_t(size))) return fail(cmd->error());
  return cmd;
}

}  // namespace vl::v100

// The VLCHNL records; see vlchnl.h.
#include "vlchnl.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "vlcommon/asn.h"
#include "vlcommon/trace.h"

// ---- Chunks ----

VlChnlSplitResult VlChnlSplit(const BYTE* message, ULONG length, const VlChnlChunkWriter& write) {
  // Splits a message into chunks of at most kChunkDataBytes. For example, 3500 bytes go out as
  // three chunks: 1600 bytes flagged FIRST, 1600 flagged 0 (middle) and 300 flagged LAST. A
  // 1000-byte message is one chunk flagged FIRST|LAST, which equals VLCHNL_CHUNK_WHOLE.
  VL_TRACE_SCOPE_L("VlChnlSplit", 3);
  VlChnlSplitResult r;
  if (!message || length == 0) return r;
  _vlScope.Trace(0, "Need to write %d bytes...", static_cast<int>(length));
  BYTE buffer[kChunkBytes];
  ULONG left = length;
  bool first = true;
  while (left > 0) {
    ULONG n = left < kChunkDataBytes ? left : kChunkDataBytes;
    // Every chunk carries the whole message's length, not its own, so the assembler can check that
    // all chunks belong to one message.
    VLCHNL_CHUNK_HEADER h{length, (first ? VLCHNL_CHUNK_FIRST : 0u) | (left <= kChunkDataBytes ? VLCHNL_CHUNK_LAST : 0u)};
    std::memcpy(buffer, &h, sizeof h);
    std::memcpy(buffer + sizeof h, message + r.written, n);
    // On a failed write, ok stays false and written counts only the data bytes of earlier
    // successful chunks.
    if (!write(buffer, n + sizeof h)) return r;
    r.written += n;
    left -= n;
    first = false;
    _vlScope.Trace(0, "Written %d, Total %d, Left %d", static_cast<int>(n), static_cast<int>(r.written),
                   static_cast<int>(left));
  }
  r.ok = true;
  return r;
}

// Drop(false) leaves discard mode off, so later middle or last chunks count as Stray rather than
// Discarded.
void CVLChnlAssembler::Reset() { Drop(false); }

void CVLChnlAssembler::Drop(bool discardFollowing) {
  m_open = false;
  m_total = 0;
  // Swapping with an empty vector releases the capacity as well, which clear would keep.
  std::vector<BYTE>().swap(m_message);
  m_discarding = discardFollowing;
}

// Chunks that are taken cost no trace scope; only a dropped one opens one.
#define FEED_TRACE(...)                                  \
  do {                                                   \
    VL_TRACE_SCOPE_L("CVLChnlAssembler::Feed", 3);       \
    _vlScope.Trace(0, __VA_ARGS__);                      \
  } while (0)

// Invariant between calls: while m_open, m_message.size() never exceeds m_total, and m_total never
// exceeds m_max.
CVLChnlAssembler::Result CVLChnlAssembler::Feed(const BYTE* chunk, ULONG length, const Sink& sink) {
  if (!chunk || length < sizeof(VLCHNL_CHUNK_HEADER)) return Result::Ignored;
  VLCHNL_CHUNK_HEADER h;
  std::memcpy(&h, chunk, sizeof h);
  const BYTE* data = chunk + sizeof h;
  const ULONG n = length - static_cast<ULONG>(sizeof h);
  const uint32_t flags = h.dwFlags & VLCHNL_CHUNK_MASK;

  if (flags == VLCHNL_CHUNK_WHOLE) {
    // A whole message arriving outside an open message ends discard mode. One arriving inside an
    // open message is delivered without touching it.
    if (!m_open) m_discarding = false;
    std::vector<BYTE> whole;
    try {
      whole.assign(data, data + n);
    } catch (const std::bad_alloc&) {
      return Result::OutOfMemory;
    }
    sink(std::move(whole));
    return Result::Delivered;
  }

  if (flags == VLCHNL_CHUNK_FIRST) {
    if (m_open) {
      FEED_TRACE("############ Wrong first chunk!!!! Ignore it!");
      return Result::Stray;
    }
    m_discarding = false;
    // Refusing with Drop(true) makes the refused message's later chunks come back as Discarded,
    // with no trace each, instead of Stray.
    if (h.dwTotalLength > m_max || n > h.dwTotalLength) {
      FEED_TRACE("Message of %u bytes refused (limit %u, chunk %u)", h.dwTotalLength, m_max, n);
      Drop(true);
      return Result::Oversize;
    }
    try {
      m_message.assign(data, data + n);
    } catch (const std::bad_alloc&) {
      Drop(true);
      return Result::OutOfMemory;
    }
    m_open = true;
    m_total = h.dwTotalLength;
    return Result::Taken;
  }

  const bool last = flags == VLCHNL_CHUNK_LAST;
  if (!m_open) {
    // Discard mode lasts until the next first chunk, or a whole chunk while nothing is open.
    if (m_discarding) return Result::Discarded;
    if (last)
      FEED_TRACE("###########  Wrong last chunk!!! Ignore it.");
    else
      FEED_TRACE("###########  Wrong middle chunk!!! Ignore it.");
    return Result::Stray;
  }
  // A total that differs means the chunk belongs to another message, so the open one cannot be
  // completed.
  if (h.dwTotalLength != m_total) {
    FEED_TRACE("Chunk of a %u-byte message in a %u-byte message: message dropped", h.dwTotalLength, m_total);
    Drop(true);
    return Result::Mismatch;
  }
  // By the invariant, size is at most m_total, so the subtraction cannot wrap.
  if (n > m_total - m_message.size()) {
    FEED_TRACE("Chunks pass the announced %u bytes: message dropped", m_total);
    Drop(true);
    return Result::Oversize;
  }
  try {
    m_message.insert(m_message.end(), data, data + n);
  } catch (const std::bad_alloc&) {
    Drop(true);
    return Result::OutOfMemory;
  }
  if (!last) return Result::Taken;
  // A short last chunk uses Drop(false): the message has ended, so there are no later chunks of it
  // to discard.
  if (m_message.size() != m_total) {
    FEED_TRACE("Last chunk after %zu of %u bytes: message dropped", m_message.size(), m_total);
    Drop(false);
    return Result::Mismatch;
  }
  // The bytes are moved out before Drop clears the buffer, and the assembler is closed before sink
  // runs.
  std::vector<BYTE> done;
  done.swap(m_message);
  Drop(false);
  sink(std::move(done));
  return Result::Delivered;
}

#undef FEED_TRACE

// ---- Messages ----

void VlChnlBuildMessage(ULONG type, const CRYPTOAPI_BLOB* payload, CHeapBlob& out) {
  CVLAsnSequence seq;
  seq.AddULong(type);
  if (payload) seq.AddBlob(*payload);
  if (!seq.Encode(out)) vl::ThrowHr(vl::kCryptBadEncode);
}

HRESULT VlChnlReadMessage(const BYTE* bytes, ULONG length, ULONG& type, CHeapBlob& payload) noexcept {
  type = 0;
  payload.Free(true);
  namespace der = vl::der;
  der::Tlv outer;
  if (!bytes || !der::ParseTlv(bytes, length, outer) || outer.ident != der::kSequence) return CRYPT_E_ASN1_BADTAG;
  // Bytes after the SEQUENCE are refused.
  if (outer.Total() != length) return E_INVALIDARG;
  const uint8_t* p = outer.content;
  size_t left = outer.length;
  der::Tlv item;
  if (!der::ParseTlv(p, left, item) || item.ident != der::kInteger) return CRYPT_E_ASN1_BADTAG;
  const uint8_t* c = item.content;
  size_t cn = item.length;
  // A set top bit marks a negative DER INTEGER.
  if (cn == 0 || (c[0] & 0x80)) return E_INVALIDARG;  // not an unsigned value
  // DER adds one leading zero byte when the top bit is set. For example, content 00 FF FF FF FF
  // becomes four bytes, giving 0xFFFFFFFF.
  if (cn > 1 && c[0] == 0) ++c, --cn;
  if (cn > 4) return E_INVALIDARG;
  ULONG value = 0;
  for (size_t i = 0; i < cn; ++i) value = (value << 8) | c[i];
  type = value;
  p += item.Total();
  left -= item.Total();
  if (left > 0) {
    if (!der::ParseTlv(p, left, item) || item.ident != der::kOctetString) return CRYPT_E_ASN1_BADTAG;
    // The payload must be the last item; anything after it is refused.
    if (item.Total() != left) return E_INVALIDARG;
    try {
      payload.Set(static_cast<DWORD>(item.length), item.content);
    } catch (...) {
      return E_OUTOFMEMORY;
    }
  }
  // The type is checked only after parsing, so on this error type keeps the value read.
  if (type > VLCHNL_MSG_LAST) {
    payload.Free(true);
    return E_INVALIDARG;
  }
  return S_OK;
}

// ---- Peer information ----

namespace {

void AddVersion(CVLAsnSequence& seq, const VLCHNL_FIXED_VERSION& v) {
  // The thirteen consecutive uint32_t fields are walked as an array from dwSignature, in the
  // struct's order.
  const uint32_t* f = &v.dwSignature;
  for (int i = 0; i < 13; ++i) seq.AddULong(f[i]);
}

void ReadVersion(CVLAsnSequence& seq, VLCHNL_FIXED_VERSION& v) {
  uint32_t* f = &v.dwSignature;
  for (int i = 0; i < 13; ++i) seq.ReadULong(f[i]);
}

// An 8-bit field: an unsigned value of exactly one decoded byte, else 0.
void ReadByte(CVLAsnSequence& seq, uint8_t& out) {
  const CRYPTOAPI_BLOB* item = seq.Next();
  if (!item) return;
  CVLAnyBlob b(X509_MULTI_BYTE_UINT);
  // A value wider than one byte, or a failed decode, leaves out as it was, which is zero after the
  // reader's memset.
  if (b.DecodeFrom(item, X509_MULTI_BYTE_UINT) && b.cbData == 1 && b.pbData) out = b.pbData[0];
}

}  // namespace

void VlChnlWriteClientInfo(const VLCHNL_CLIENT_INFO& info, CHeapBlob& out) {
  CVLAsnSequence seq(kClientInfoItems);
  seq.AddULong(info.dwKind);
  AddVersion(seq, info.ModuleVersion);
  seq.AddULong(info.dwOSVersionInfoSize).AddULong(info.dwMajorVersion).AddULong(info.dwMinorVersion);
  seq.AddULong(info.dwBuildNumber).AddULong(info.dwPlatformId);
  size_t chars = 0;
  while (chars < kServicePackChars && info.szCSDVersion[chars]) ++chars;
  seq.AddString(std::u16string_view(info.szCSDVersion, chars));
  seq.AddUShort(info.wServicePackMajor).AddUShort(info.wServicePackMinor).AddUShort(info.wSuiteMask);
  // The two 8-bit fields go out as ULONG items; ReadByte accepts them back only when they decode
  // to one byte.
  seq.AddULong(info.wProductType).AddULong(info.wReserved);
  AddVersion(seq, info.PlatformVersion);
  if (!seq.Encode(out)) vl::ThrowHr(vl::kCryptBadEncode);
}

HRESULT VlChnlReadClientInfo(const BYTE* bytes, ULONG length, VLCHNL_CLIENT_INFO& info) noexcept {
  // Zeroing first means items missing from a shorter record leave their fields zero.
  std::memset(&info, 0, sizeof info);
  try {
    CVLAsnSequence seq;
    if (!bytes || !seq.Decode(bytes, length)) return CRYPT_E_ASN1_BADTAG;
    // Fewer than 38 items is accepted; more is refused.
    if (seq.Count() > kClientInfoItems) return E_INVALIDARG;
    seq.ReadULong(info.dwKind);
    ReadVersion(seq, info.ModuleVersion);
    seq.ReadULong(info.dwOSVersionInfoSize).ReadULong(info.dwMajorVersion).ReadULong(info.dwMinorVersion);
    seq.ReadULong(info.dwBuildNumber).ReadULong(info.dwPlatformId);
    std::u16string sp;
    seq.ReadString(sp);
    // The text is cut to 127 characters, leaving room for the terminator written next.
    size_t n = sp.size() < kServicePackChars - 1 ? sp.size() : kServicePackChars - 1;
    sp.copy(info.szCSDVersion, n);
    info.szCSDVersion[n] = 0;
    seq.ReadUShort(info.wServicePackMajor).ReadUShort(info.wServicePackMinor).ReadUShort(info.wSuiteMask);
    ReadByte(seq, info.wProductType);
    ReadByte(seq, info.wReserved);
    ReadVersion(seq, info.PlatformVersion);
    return S_OK;
  } catch (const vl::com_error& e) {
    // The record is zeroed again so a partly read record is never returned with an error.
    std::memset(&info, 0, sizeof info);
    return e.Error();
  } catch (...) {
    std::memset(&info, 0, sizeof info);
    return E_OUTOFMEMORY;
  }
}

bool VlChnlFileVersion(const char* path, VLCHNL_FIXED_VERSION& out) {
  std::memset(&out, 0, sizeof out);
  char resolved[PATH_MAX];
  if (!path || !realpath(path, resolved)) return false;
  std::string name = resolved;
  // realpath gives an absolute path, so the last '/' is always found.
  name = name.substr(name.rfind('/') + 1);
  size_t so = name.find(".so.");
  if (so == std::string::npos) return false;
  unsigned v[4];
  char tail;
  // A fifth conversion means characters trail the four numbers, so the name is refused.
  if (std::sscanf(name.c_str() + so + 4, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return false;
  for (unsigned x : v)
    if (x > 0xFFFF) return false;
  out.dwSignature = VLCHNL_VERSION_SIGNATURE;
  out.dwStrucVersion = 0x00010000;
  // For example, "libx.so.1.2.3.4" gives MS 0x00010002 and LS 0x00030004.
  out.dwFileVersionMS = out.dwProductVersionMS = (v[0] << 16) | v[1];
  out.dwFileVersionLS = out.dwProductVersionLS = (v[2] << 16) | v[3];
  return true;
}

VLCHNL_CLIENT_INFO VlChnlServerInfo() {
  VLCHNL_CLIENT_INFO info{};
  info.dwKind = VLCHNL_PEER_SERVER;
  Dl_info dl{};
  // dladdr on this function's own address names the shared object containing it. Failure leaves
  // ModuleVersion zero.
  if (dladdr(reinterpret_cast<void*>(&VlChnlServerInfo), &dl) && dl.dli_fname)
    VlChnlFileVersion(dl.dli_fname, info.ModuleVersion);
  return info;
}

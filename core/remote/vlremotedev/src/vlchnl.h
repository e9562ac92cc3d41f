// The VLCHNL channel's records: the chunk header and its splitter and assembler, the
// message (DER SEQUENCE OF ANY {type, optional OCTET STRING payload}), the peer
// information record and the reader record of a device-connected event.
//
// Everything here reads bytes that arrive from the remote-session client, so every
// decoder is bounded by the bytes present and reports bad input with an HRESULT:
//   - a message that is not one SEQUENCE, whose first item is not an INTEGER or whose
//     second is not an OCTET STRING: CRYPT_E_ASN1_BADTAG; an unknown type, a third item
//     or bytes after the SEQUENCE: E_INVALIDARG;
//   - a peer record that is not a SEQUENCE: CRYPT_E_ASN1_BADTAG; more than 38 items:
//     E_INVALIDARG; either way the record is left zero.
// The assembler caps a message at kMaxChannelMessage and grows its buffer only with the
// bytes that arrived, never from the total a chunk announces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vlcommon/cryptblob.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/types.h"

// The channel's name, as every channel-open call passes it.
inline constexpr char VLCHNL_NAME[] = "VLCHNL";

struct VLCHNL_CHUNK_HEADER {
  uint32_t dwTotalLength;  // the whole message's length
  uint32_t dwFlags;        // low two bits: VLCHNL_CHUNK_*
};
static_assert(sizeof(VLCHNL_CHUNK_HEADER) == 8);
static_assert(offsetof(VLCHNL_CHUNK_HEADER, dwTotalLength) == 0);
static_assert(offsetof(VLCHNL_CHUNK_HEADER, dwFlags) == 4);

constexpr uint32_t VLCHNL_CHUNK_MIDDLE = 0;
constexpr uint32_t VLCHNL_CHUNK_FIRST = 1;
constexpr uint32_t VLCHNL_CHUNK_LAST = 2;
constexpr uint32_t VLCHNL_CHUNK_WHOLE = 3;
constexpr uint32_t VLCHNL_CHUNK_MASK = 3;

constexpr ULONG kChunkDataBytes = 1600;
constexpr ULONG kChunkBytes = kChunkDataBytes + sizeof(VLCHNL_CHUNK_HEADER);  // every read asks for this
static_assert(kChunkBytes == 1608);
// The largest message the assembler puts together (a raw image with its header is far
// below it).
constexpr ULONG kMaxChannelMessage = 4u << 20;

// Message types.
constexpr ULONG VLCHNL_MSG_EVENT = 0;          // client to server: a CVLOperEvent
constexpr ULONG VLCHNL_MSG_CONNECT = 1;        // both: the sender's VLCHNL_CLIENT_INFO
constexpr ULONG VLCHNL_MSG_DISCONNECT = 2;     // server to client: no payload
constexpr ULONG VLCHNL_MSG_KIOSK_ACCOUNT = 3;  // client to server: {user, password}
constexpr ULONG VLCHNL_MSG_LAST = VLCHNL_MSG_KIOSK_ACCOUNT;

// Peer kinds.
constexpr uint32_t VLCHNL_PEER_SERVER = 1;
constexpr uint32_t VLCHNL_PEER_SERVER_CITRIX = 2;
constexpr uint32_t VLCHNL_PEER_ICA_CLIENT = 4;

// A fixed file-version record's thirteen fields in their standard order.
struct VLCHNL_FIXED_VERSION {
  uint32_t dwSignature;  // 0xFEEF04BD when filled
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};
static_assert(sizeof(VLCHNL_FIXED_VERSION) == 52);
constexpr uint32_t VLCHNL_VERSION_SIGNATURE = 0xFEEF04BD;

constexpr size_t kServicePackChars = 128;

// The peer information record; 38 DER items on the wire, one per field.
struct VLCHNL_CLIENT_INFO {
  uint32_t dwKind;                       // 0
  VLCHNL_FIXED_VERSION ModuleVersion;    // 4
  uint32_t dwOSVersionInfoSize;          // 56
  uint32_t dwMajorVersion;               // 60
  uint32_t dwMinorVersion;               // 64
  uint32_t dwBuildNumber;                // 68
  uint32_t dwPlatformId;                 // 72
  char16_t szCSDVersion[kServicePackChars];  // 76
  uint16_t wServicePackMajor;            // 332
  uint16_t wServicePackMinor;            // 334
  uint16_t wSuiteMask;                   // 336
  uint8_t wProductType;                  // 338
  uint8_t wReserved;                     // 339
  VLCHNL_FIXED_VERSION PlatformVersion;  // 340
};
static_assert(sizeof(VLCHNL_CLIENT_INFO) == 392);
static_assert(offsetof(VLCHNL_CLIENT_INFO, ModuleVersion) == 4);
static_assert(offsetof(VLCHNL_CLIENT_INFO, dwOSVersionInfoSize) == 56);
static_assert(offsetof(VLCHNL_CLIENT_INFO, dwPlatformId) == 72);
static_assert(offsetof(VLCHNL_CLIENT_INFO, szCSDVersion) == 76);
static_assert(offsetof(VLCHNL_CLIENT_INFO, wServicePackMajor) == 332);
static_assert(offsetof(VLCHNL_CLIENT_INFO, wServicePackMinor) == 334);
static_assert(offsetof(VLCHNL_CLIENT_INFO, wSuiteMask) == 336);
static_assert(offsetof(VLCHNL_CLIENT_INFO, wProductType) == 338);
static_assert(offsetof(VLCHNL_CLIENT_INFO, wReserved) == 339);
static_assert(offsetof(VLCHNL_CLIENT_INFO, PlatformVersion) == 340);
constexpr ULONG kClientInfoItems = 38;

// The reader record of a device-connected event.
struct VLCHNL_DEVICE_CONNECT {
  VL_DEVICE_INFO_EX DeviceInfo;  // 0
  uint32_t dwFormat;             // 824: image information 0
  uint32_t dwXResolution;        // 828: 1
  uint32_t dwYResolution;        // 832: 2
  uint32_t dwBitsPerPixel;       // 836: 3
  uint32_t dwImageWidth;         // 840: 4
  uint32_t dwImageHeight;        // 844: 5
  uint32_t dwImageInfo6;         // 848: 6
};
static_assert(sizeof(VLCHNL_DEVICE_CONNECT) == 852);
static_assert(offsetof(VLCHNL_DEVICE_CONNECT, dwFormat) == 824);
static_assert(offsetof(VLCHNL_DEVICE_CONNECT, dwXResolution) == 828);
static_assert(offsetof(VLCHNL_DEVICE_CONNECT, dwYResolution) == 832);
static_assert(offsetof(VLCHNL_DEVICE_CONNECT, dwBitsPerPixel) == 836);
static_assert(offsetof(VLCHNL_DEVICE_CONNECT, dwImageWidth) == 840);
static_assert(offsetof(VLCHNL_DEVICE_CONNECT, dwImageHeight) == 844);
static_assert(offsetof(VLCHNL_DEVICE_CONNECT, dwImageInfo6) == 848);

// ---- Chunks ----

// One channel write: true when it succeeded.
using VlChnlChunkWriter = std::function<bool(const BYTE* chunk, ULONG length)>;

struct VlChnlSplitResult {
  ULONG written = 0;  // data bytes written before the first failed write
  bool ok = false;    // every write succeeded (false for an empty message)
};

// Cuts a message into chunks of at most 1600 data bytes behind a header and writes each
// with one call of write; stops at the first failed write.
VlChnlSplitResult VlChnlSplit(const BYTE* message, ULONG length, const VlChnlChunkWriter& write);

// Puts the chunks of one peer together. Not thread-safe: the owner serialises Feed.
class CVLChnlAssembler {
 public:
  enum class Result {
    Ignored,     // shorter than a header
    Taken,       // first or middle chunk stored
    Delivered,   // a message was handed on
    Stray,       // first while open, middle or last while none: dropped
    Mismatch,    // total differs from the open message's, or the last chunk ends short
    Oversize,    // the announced total or the bytes so far pass the cap or the total
    Discarded,   // a chunk of a message dropped earlier, until the next first chunk
    OutOfMemory  // the chunk could not be stored; the open message is dropped
  };
  using Sink = std::function<void(std::vector<BYTE>&& message)>;

  explicit CVLChnlAssembler(ULONG maxMessage = kMaxChannelMessage) : m_max(maxMessage) {}

  // One completed read of length bytes; a finished message goes to sink.
  Result Feed(const BYTE* chunk, ULONG length, const Sink& sink);
  bool IsOpen() const { return m_open; }
  // Drops a message being put together.
  void Reset();

 private:
  void Drop(bool discardFollowing);

  ULONG m_max;
  bool m_open = false;
  bool m_discarding = false;
  uint32_t m_total = 0;
  std::vector<BYTE> m_message;
};

// ---- Messages ----

// The encoded message: SEQUENCE OF ANY {type, payload as OCTET STRING when given}.
// Throws its COM error when memory runs out.
void VlChnlBuildMessage(ULONG type, const CRYPTOAPI_BLOB* payload, CHeapBlob& out);
// Reads an encoded message (see the file comment for the errors). On failure type is
// what could be read (0 else) and payload is empty.
HRESULT VlChnlReadMessage(const BYTE* bytes, ULONG length, ULONG& type, CHeapBlob& payload) noexcept;

// ---- Peer information ----

// The 38-item DER form of info into out. Throws its COM error when memory runs out.
void VlChnlWriteClientInfo(const VLCHNL_CLIENT_INFO& info, CHeapBlob& out);
// Clears info, then reads the DER form: a 32-bit field takes an unsigned value of up to
// 4 bytes, a 16-bit field one of 1 or 2 bytes, an 8-bit field one of exactly 1 byte (a
// wider value, a missing or mistyped item leaves the field zero); the service-pack text
// is cut to 127 characters. S_OK; see the file comment for the errors.
HRESULT VlChnlReadClientInfo(const BYTE* bytes, ULONG length, VLCHNL_CLIENT_INFO& info) noexcept;

// The version record of a module file that has no version resource: the four numbers of
// the versioned file the path resolves to ("libx.so" -> "libx.so.1.2.3.4"); false (out
// zero) without one.
bool VlChnlFileVersion(const char* path, VLCHNL_FIXED_VERSION& out);
// This server's own record: kind 1, the version of this module, everything else zero.
VLCHNL_CLIENT_INFO VlChnlServerInfo();

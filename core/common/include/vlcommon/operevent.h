// Events, event parameters and variants: the one form in which every asynchronous result
// travels (reader arrival, finger on the reader, a sample, an operation's result, a token
// error, a session change).
//
// An event is a fixed header VL_OPER_EVENT, a count and an array of VL_EVPARAM, each a
// parameter id and a CVLVariant. Its DER form (CVLOperEvent::Encode) is a wire format:
//   SEQUENCE OF ANY {
//     SEQUENCE OF ANY { VendorUID GUID, TimeStamp time, uGroup, uType, SessionID, DevUID },
//     SEQUENCE OF ANY { EvParamID, <variant> }  ...one per parameter
//   }
// and a variant is SEQUENCE OF ANY { VarType, <value items> } (see CVLVariant::Encode).
//
// Decoding takes bytes from other processes, so it is bounded: an array gets at most as
// many items as follow its count in the input, arrays nest at most kMaxVariantDepth deep,
// and input that is not an event (not a sequence, no header, a header or parameter that
// is not a sequence, a bad time, nesting too deep) is refused with NTE_BAD_DATA (or the
// time decoder's error) and leaves the event empty. Within a value the lenient rules
// hold: a GUID that is not 16 bytes reads as the zero GUID, an INTEGER too long for its
// field as 0, an unreadable double text as 0.
#pragma once
#include <cstddef>

#include "vlcommon/asn.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/clock.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// Variant kinds (VarType).
constexpr ULONG VLVAR_EMPTY = 0;
constexpr ULONG VLVAR_LONG = 1;       // signed 32-bit
constexpr ULONG VLVAR_STRING = 2;     // NUL-terminated wide string
constexpr ULONG VLVAR_ULONG = 3;      // unsigned 32-bit
constexpr ULONG VLVAR_DWORD = 4;      // unsigned 32-bit (qualities, error codes)
constexpr ULONG VLVAR_GUID = 5;
constexpr ULONG VLVAR_DOUBLE = 6;
constexpr ULONG VLVAR_FILETIME = 7;
constexpr ULONG VLVAR_BLOB = 8;       // {cbData, pbData}
constexpr ULONG VLVAR_LONGLONG = 9;   // signed 64-bit
constexpr ULONG VLVAR_ULONGLONG = 10; // unsigned 64-bit
constexpr ULONG VLVAR_ARRAY = 11;     // {count, items}

// Deepest array nesting a decoded variant may have (an array of scalars is depth 1).
constexpr int kMaxVariantDepth = 32;

// A tagged value that owns what it points to (string, blob bytes, item block). Not
// thread-safe; copying is always deep.
class CVLVariant {
 public:
  ULONG VarType;
  union {
    LONG lVal;          // 1
    WCHAR* pwszVal;     // 2
    ULONG ulVal;        // 3, 4
    GUID guidVal;       // 5
    double dblVal;      // 6
    FILETIME ftVal;     // 7
    struct {
      ULONG cbData;
      BYTE* pbData;
    } blob;             // 8
    LONGLONG llVal;     // 9
    ULONGLONG ullVal;   // 10
    struct {
      ULONG cItems;
      CVLVariant* pItems;
    } array;            // 11
  };

  CVLVariant() noexcept { Zero(); }
  CVLVariant(const CVLVariant& src) : CVLVariant() { Copy(*this, src); }
  CVLVariant(CVLVariant&& src) noexcept : CVLVariant() { Swap(src); }
  CVLVariant& operator=(const CVLVariant& src) {
    Copy(*this, src);
    return *this;
  }
  CVLVariant& operator=(CVLVariant&& src) noexcept {
    if (this != &src) {
      Clear();
      Swap(src);
    }
    return *this;
  }
  ~CVLVariant() { Clear(); }

  // Frees the owned parts (array items in order, then the block) and zeroes the value.
  void Clear() noexcept;
  // dst becomes a deep copy of src. An array without items and a type outside 1..11
  // leave dst empty; a null string copies as ""; a blob without bytes as an empty blob.
  // Throws E_OUTOFMEMORY.
  static void Copy(CVLVariant& dst, const CVLVariant& src);
  // Clears, then type 2 with a copy of text (null: "").
  void SetString(const WCHAR* text);
  // Clears, then the value of the given kind.
  void SetLong(LONG v);
  void SetULong(ULONG v, ULONG type = VLVAR_ULONG);
  void SetGuid(const GUID& g);
  void SetDouble(double v);
  void SetFileTime(const FILETIME& ft);
  void SetBlob(DWORD cb, const void* p);
  void SetLongLong(LONGLONG v);
  void SetULongLong(ULONGLONG v);
  // Adds a deep copy of item at the end of an array (an empty value becomes one).
  // FALSE when the value is neither empty nor an array, or the block cannot grow.
  BOOL Append(const CVLVariant& item);

  // The DER form into out (replaced). Throws its COM error when a value cannot be
  // encoded (a FILETIME outside years 1601..9999).
  void Encode(CHeapBlob& out) const;
  // Clears, then rebuilds from the DER form. False (value empty) for input that is not
  // a variant sequence, a bad time or nesting deeper than kMaxVariantDepth.
  bool Decode(const CRYPTOAPI_BLOB* encoded);

  // Implementation of Decode over an already split sequence; depth counts the arrays
  // around this value. Throws NTE_BAD_DATA or the time decoder's error.
  void DecodeFrom(CVLAsnSequence& seq, int depth);
  void EncodeInto(CVLAsnSequence& seq) const;

  void Swap(CVLVariant& other) noexcept;

 private:
  void Zero() noexcept;
  // Grows the item block by one zero item; false when out of memory.
  bool GrowArray() noexcept;
  void ReserveArray(ULONG n);
};
static_assert(sizeof(CVLVariant) == 24);
static_assert(offsetof(CVLVariant, lVal) == 8);

// One event parameter.
struct VL_EVPARAM {
  ULONG EvParamID;
  CVLVariant EvValue;
};

// The event header, a plain fixed-size record.
struct VL_OPER_EVENT {
  GUID VendorUID;      // raising component (device controller class, or the vendor id)
  FILETIME TimeStamp;  // UTC
  ULONG uGroup;
  ULONG uType;
  LONG SessionID;      // -1: not bound to a session
  GUID DevUID;         // reader concerned, zero when none
};
static_assert(sizeof(VL_OPER_EVENT) == 52);
static_assert(offsetof(VL_OPER_EVENT, TimeStamp) == 16);
static_assert(offsetof(VL_OPER_EVENT, uGroup) == 24);
static_assert(offsetof(VL_OPER_EVENT, SessionID) == 32);
static_assert(offsetof(VL_OPER_EVENT, DevUID) == 36);

// Event groups (uGroup) and the codes the core library and the transport meet.
constexpr ULONG EVGROUP_DEVICEMGR = 1;
constexpr ULONG EVGROUP_DEVICE = 2;
constexpr ULONG EVGROUP_OPERATION = 3;
constexpr ULONG EVGROUP_OPSTATUS = 4;  // written with message code 0, delivered ahead of the pool
constexpr ULONG EVGROUP_TOKENS = 5;

constexpr ULONG AD_DMEVENT_DEVICE_CONNECTED = 101;
constexpr ULONG AD_DMEVENT_DEVICE_DISCONNECTED = 102;
constexpr ULONG AD_DMEVENT_DEVICE_NOT_OPERATIONAL = 103;

constexpr ULONG AD_FPEVENT_FINGER_TOUCHED = 4;
constexpr ULONG AD_FPEVENT_FINGER_GONE = 7;
constexpr ULONG AD_FPEVENT_FINGERPRINT_TRANSFERRED = 9;
constexpr ULONG AD_FPEVENT_SAMPLE_QUALITY = 14;
constexpr ULONG AD_FPEVENT_IMAGE_QUALITY_EX = 16;
constexpr ULONG AD_FPEVENT_IMAGE_PREVIEW = 17;

constexpr ULONG AD_OPEVENT_STOPPED = 501;
constexpr ULONG AD_OPEVENT_SUBSCRIPTION_ACCEPTED = 505;

// Parameter ids that several subsystems share.
constexpr ULONG PRMID_DEVICE_INFO = 0;
constexpr ULONG PRMID_SAMPLE = 1;
constexpr ULONG PRMID_TEMPLATE = 3;
constexpr ULONG PRMID_SESSION_CHANGE = 4;
constexpr ULONG PRMID_QUALITY = 5;
constexpr ULONG PRMID_ERROR = 6;
constexpr ULONG PRMID_IMAGE_QUALITY_EX = 7;

// The owning event: header, count and an array of that many parameters.
class CVLOperEvent {
 public:
  CVLOperEvent() noexcept : m_header{}, m_count(0), m_params(nullptr) {}
  // Copies the header (null: all zero) and deep-copies count parameters (params must
  // hold count entries when count is not 0). Throws E_OUTOFMEMORY; E_POINTER when
  // count is not 0 and params is null.
  CVLOperEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);
  CVLOperEvent(const CVLOperEvent&) = delete;
  CVLOperEvent& operator=(const CVLOperEvent&) = delete;
  virtual ~CVLOperEvent() { Clear(); }

  // Zeroes the header, frees the parameters, count 0.
  void Clear() noexcept;
  // The DER form of the whole event into out; null out returns null and does nothing.
  // Throws the COM error of a value that cannot be encoded.
  CRYPTOAPI_BLOB* Encode(CHeapBlob* out) const;
  // Clears, then rebuilds the event. S_OK; S_FALSE for null input (event empty);
  // NTE_BAD_DATA or the time decoder's error for input that is not an event (event
  // empty). Never throws for bad input; E_OUTOFMEMORY when memory runs out.
  HRESULT Decode(const CRYPTOAPI_BLOB* encoded) noexcept;

  const VL_OPER_EVENT& Header() const noexcept { return m_header; }
  VL_OPER_EVENT& Header() noexcept { return m_header; }
  ULONG Count() const noexcept { return m_count; }
  const VL_EVPARAM* Params() const noexcept { return m_params; }
  VL_EVPARAM* Params() noexcept { return m_params; }

 private:
  VL_OPER_EVENT m_header;
  ULONG m_count;
  VL_EVPARAM* m_params;
};

// Readers of the two nested records at the cursor of an event sequence; each consumes
// one item. False (output untouched) when the item is missing or not a sequence; a bad
// time or too deep a variant throws its COM error.
bool ReadOperEventHeader(CVLAsnSequence& seq, VL_OPER_EVENT& out);
bool ReadEventParam(CVLAsnSequence& seq, VL_EVPARAM& out);
// Writers of the same records.
void AddOperEventHeader(CVLAsnSequence& seq, const VL_OPER_EVENT& header);
void AddEventParam(CVLAsnSequence& seq, const VL_EVPARAM& param);

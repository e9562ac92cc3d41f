// The hardware-vendor table of the device-controller framework and the parsed form of a
// device's plug-and-play identifiers.
//
// The table has one row per fingerprint-reader vendor or reader line, in a fixed order
// that decides every "first row" below, each tagged with the id of the controller kind
// that serves it and carrying two multi-strings of product-id patterns: Supported (when
// not empty, the row accepts only these) and NotSupported (otherwise, the row accepts
// every product but these). A pattern is matched position by position, '?' matching any
// character and hex letters matching in either case.
//
// The lists start from built-in defaults and are then extended from HKLM
//   SOFTWARE\Veltrane\Core\HardwareSupport\Supported
//   SOFTWARE\Veltrane\Core\HardwareSupport\NotSupported
// REG_MULTI_SZ values only, each named by a row's short name or VID (either case) and
// addressing every row that carries it. The Supported key is applied first, so an id
// named in both ends up excluded. The process-wide table is built once, at the first
// call that needs it; later registry changes are not seen.
#pragma once
#include <string>
#include <vector>

#include "vlinterfaces/devicecontract.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// Characters of each list, terminators included.
constexpr size_t VL_HW_LIST_CHARS = 260;

struct VL_HARDWARE_VENDOR {
  ULONG id;                               // controller kind that serves the row
  const WCHAR* shortName;                 // also the registry value name of the row
  const WCHAR* vid;                       // four hex digits
  const WCHAR* company;                   // company text of managers and readers
  WCHAR Supported[VL_HW_LIST_CHARS];      // multi-string: entries, then an empty entry
  WCHAR NotSupported[VL_HW_LIST_CHARS];
};

// Controller kinds of this system.
constexpr ULONG VL_HWVENDOR_UPEK = 8;
constexpr ULONG VL_HWVENDOR_WBF = 14;
constexpr ULONG VL_HWVENDOR_SDKDEV = 17;
constexpr ULONG VL_HWVENDOR_SDKDEVX = 18;
constexpr ULONG VL_HWVENDOR_NATIVE = 19;
constexpr ULONG VL_HWVENDOR_LUMIDIGM = 25;  // reported by its manager; no row carries it

constexpr ULONG VL_HARDWARE_VENDOR_COUNT = 24;

inline constexpr const char16_t* kHardwareSupportedKey = u"SOFTWARE\\Veltrane\\Core\\HardwareSupport\\Supported";
inline constexpr const char16_t* kHardwareNotSupportedKey = u"SOFTWARE\\Veltrane\\Core\\HardwareSupport\\NotSupported";

// A device's identifiers, parsed.
class CDeviceStrings {
 public:
  CDeviceStrings() = default;
  // first: an instance id (kept as given; its last component is kept lower-cased);
  // second: a hardware id (lower-cased, VID, PID and REV taken from it); third: a
  // description or a vendor short name (kept as given). Null means not given.
  CDeviceStrings(LPCWSTR first, LPCWSTR second, LPCWSTR third, BYTE flag1 = 0, BYTE flag2 = 0,
                 const GUID* classGuid = nullptr);

  // Whether the pattern pair (vid, pid) matches this device: both VIDs are present and
  // VID, PID and REV pass MatchIdPart against "Vid_<vid>Pid_<pid>" parsed as a hardware id.
  BOOL MatchesIds(LPCWSTR vid, LPCWSTR pid) const;

  std::u16string m_szFirst;          // first input unchanged
  std::u16string m_szLastComponent;  // first input lower-cased, after its last backslash
  std::u16string m_szSecond;         // second input lower-cased
  std::u16string m_szThird;          // third input unchanged
  std::u16string m_szVID;            // up to 4 characters after "vid" ("_" skipped)
  std::u16string m_szPID;
  std::u16string m_szREV;
  BYTE m_bFlag1 = 0;                 // 1 and 1 in records of a plug-and-play arrival
  BYTE m_bFlag2 = 0;
  GUID m_guidClass = GUID_NULL;      // setup class, GUID_NULL when not given
  ULONGLONG ReaderId = 0;            // set by the user of the record
};

// One of VID, PID or REV against a pattern: an empty side matches anything; otherwise
// same length, and at each position '?' on either side, an equal digit, or an equal hex
// letter in either case.
BOOL MatchIdPart(const std::u16string& a, const std::u16string& b);

// The process-wide table (built at the first call) and its row count.
void GetHardwareVendorTable(const VL_HARDWARE_VENDOR** rows, ULONG* count);
// The first row with that controller id, or null.
const VL_HARDWARE_VENDOR* FindHardwareVendor(ULONG id);
// The controller id of the first row of the device's VID that accepts its product; 0
// when none does or the id has no "vid".
ULONG FindHardwareVendorForDevice(LPCWSTR deviceId);
// Whether some row accepts the device.
BOOL IsSupportedDevice(LPCWSTR deviceId);
// Whether the row (null: FALSE) has the record's VID and accepts its product.
BOOL VendorSupportsDevice(const VL_HARDWARE_VENDOR* row, const CDeviceStrings* record);
// (VID << 48) | (PID << 32) | (REV << 16) | a process-wide sequence number, counting from 0
// and wrapping within its 16 bits.
ULONGLONG MakeReaderId(const CDeviceStrings* record);

// The steps of the table's construction, for a table of count rows: the built-in lists
// of each row's id, then the registry's additions (supported) or exclusions.
void LoadDefaultSupportLists(VL_HARDWARE_VENDOR* rows, ULONG count);
void LoadHardwareSupportLists(VL_HARDWARE_VENDOR* rows, ULONG count, BOOL supported);
// The fixed columns, then the three steps above, into rows[VL_HARDWARE_VENDOR_COUNT]:
// what GetHardwareVendorTable builds once.
void BuildHardwareVendorTable(VL_HARDWARE_VENDOR* rows);

// The entries of a list, in order.
std::vector<std::u16string> HardwareListEntries(const WCHAR (&list)[VL_HW_LIST_CHARS]);

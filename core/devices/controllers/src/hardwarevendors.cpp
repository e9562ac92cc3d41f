#include "vldevfw/hardwarevendors.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "vlcommon/trace.h"
#include "vlinterfaces/makervids.h"
#include "vlplatform/hex.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"

namespace {

struct FixedRow {
  ULONG id;
  const WCHAR* shortName;
  const WCHAR* vid;
  const WCHAR* company;
};

const FixedRow kRows[VL_HARDWARE_VENDOR_COUNT] = {
    {8, u"STMicro (UPEK)", u"0483", u"UPEK, Inc."},
    {8, u"UPEK", u"147e", u"UPEK, Inc."},
    {3, u"AuthenTec", u"08ff", u"AuthenTec, Inc."},
    {4, u"Validity", u"138a", u"Validity Sensors, Inc."},
    {19, u"Mitsumi", u"03ee", u"Mitsumi Electric Co.,Ltd."},
    {6, u"AuthenTec (AFSS)", u"08ff", u"AuthenTec, Inc."},
    {7, u"ATMEL", u"03eb", u"Atmel Corporation"},
    {8, u"UPEK", u"147e", u"UPEK, Inc."},
    {9, u"Broadcom", u"0a5c", u"Broadcom, Inc."},
    {10, u"EgisTec", u"1c7a", u"EgisTec, Inc."},
    {19, u"IDEX", u"abcd", u"IDEX ASA"},
    {12, u"Validity", u"138a", u"Validity Sensors, Inc."},
    {13, u"Validity", u"138a", u"Validity Sensors, Inc."},
    {14, u"WBF", u"0000", u"Microsoft WBF"},
    {15, u"Sagem MorphoSmart", u"079B", u"SAGEM Securite"},
    {16, u"Futronic Fingerprint Scanner 2.0", u"1491", u"Futronic Technology Company Ltd."},
    {17, u"Veltrane", VL_MAKER_VID_FIRST_TEXT, u"Veltrane, Inc."},
    {18, u"Tavik 30 / Brisa 30", VL_MAKER_VID_SECOND_TEXT, u"Harrowby"},
    {19, u"Veltrane", VL_MAKER_VID_FIRST_TEXT, u"Veltrane, Inc."},
    {20, u"SUPREMA", u"16D1", u"Suprema, Inc."},
    {8, u"ATHENA", u"0DC3", u"Athena, Inc."},
    {22, u"Quorrel", VL_MAKER_VID_THIRD_TEXT, u"Harrowby"},
    {23, u"Marlow", VL_MAKER_VID_SECOND_TEXT, u"Marlow"},
    {24, u"Lumidigm", u"0525", u"Lumidigm, Inc."},
};

struct DefaultList {
  ULONG id;
  bool supported;
  std::vector<std::u16string> entries;
};

const std::vector<DefaultList>& DefaultLists() {
  static const std::vector<DefaultList> lists = {
      {19, true, {u"0007", u"0008", u"0009", u"000a"}},
      {17, false, {u"0007", u"0008", u"0009", u"000a"}},
      {18, true, {u"010b", u"0109", u"0113"}},
      {3, false, {u"2550", u"2810", u"1660"}},
      {6, false, {u"55??", u"57??", u"34??"}},
      {7, true, {u"1109", u"1110", u"1214", u"1218", u"1708", u"1709", u"2034", u"2035"}},
      {9, true, {u"5801", u"5802", u"5804"}},
      {12, true, {u"0006", u"0007", u"0018", u"003c", u"003d", u"003F"}},
      {22, true, {u"0103"}},
      {23, true, {u"0104"}},
  };
  return lists;
}

// Text inputs are cut to the framework's 260-character buffers.
constexpr size_t kMaxIdChars = 260;
// Registry values that address rows: names and data as long as their buffers.
constexpr size_t kMaxValueNameChars = 260;
constexpr size_t kMaxValueDataBytes = 520;

std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

std::u16string LowerCut(LPCWSTR s) {
  std::u16string t = Text(s);
  if (t.size() > kMaxIdChars) t.resize(kMaxIdChars);
  return vl::ToLower(t);
}

// Up to 4 characters after the first "tag" in a lower-cased id, one "_" right after it
// skipped; empty when the tag does not occur.
std::u16string IdPart(const std::u16string& id, const char16_t* tag) {
  size_t pos = id.find(tag);
  if (pos == std::u16string::npos) return {};
  pos += 3;
  if (pos < id.size() && id[pos] == u'_') ++pos;
  return id.substr(pos, 4);
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Leading hex digits as a number; 0 when there are none.
ULONGLONG HexValue(const std::u16string& s) {
  uint64_t v = 0;
  vl::ScanHex(s, v);
  return v;
}

// Writes entries as a multi-string; an entry whose terminator would lie beyond
// character 258 (no room left for the closing empty entry) and all after it are dropped.
void WriteList(WCHAR (&list)[VL_HW_LIST_CHARS], const std::vector<std::u16string>& entries) {
  std::memset(list, 0, sizeof list);
  size_t pos = 0;
  for (const auto& e : entries) {
    if (pos + e.size() + 2 > VL_HW_LIST_CHARS) break;
    std::memcpy(list + pos, e.data(), e.size() * sizeof(WCHAR));
    pos += e.size() + 1;
  }
}

bool ListHas(const std::vector<std::u16string>& entries, const std::u16string& e) {
  for (const auto& x : entries)
    if (vl::EqualsNoCase(x, e)) return true;
  return false;
}

size_t ListChars(const std::vector<std::u16string>& entries) {
  size_t n = 0;
  for (const auto& e : entries) n += e.size() + 1;
  return n;
}

// Appends e unless an equal entry is there or the list would not fit; removes an equal
// entry from the other list.
void AddEntry(WCHAR (&to)[VL_HW_LIST_CHARS], WCHAR (&other)[VL_HW_LIST_CHARS], const std::u16string& e) {
  std::vector<std::u16string> entries = HardwareListEntries(to);
  if (!ListHas(entries, e) && ListChars(entries) + e.size() + 2 <= VL_HW_LIST_CHARS) {
    entries.push_back(e);
    WriteList(to, entries);
  }
  std::vector<std::u16string> others = HardwareListEntries(other);
  for (auto it = others.begin(); it != others.end(); ++it) {
    if (vl::EqualsNoCase(*it, e)) {
      others.erase(it);
      WriteList(other, others);
      break;
    }
  }
}

// The strings of REG_MULTI_SZ data up to the first empty one (or the end of the data).
std::vector<std::u16string> MultiStrings(const std::vector<uint8_t>& data) {
  std::vector<std::u16string> out;
  std::u16string cur;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c) {
      cur.push_back(c);
      continue;
    }
    if (cur.empty()) return out;
    out.push_back(std::move(cur));
    cur.clear();
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

VL_HARDWARE_VENDOR g_table[VL_HARDWARE_VENDOR_COUNT];
std::once_flag g_tableOnce;
std::atomic<uint32_t> g_readerSequence{0};

const VL_HARDWARE_VENDOR* Table() {
  std::call_once(g_tableOnce, [] { BuildHardwareVendorTable(g_table); });
  return g_table;
}

}  // namespace

CDeviceStrings::CDeviceStrings(LPCWSTR first, LPCWSTR second, LPCWSTR third, BYTE flag1, BYTE flag2,
                               const GUID* classGuid)
    : m_szFirst(Text(first)),
      m_szSecond(LowerCut(second)),
      m_szThird(Text(third)),
      m_bFlag1(flag1),
      m_bFlag2(flag2),
      m_guidClass(classGuid ? *classGuid : GUID_NULL) {
  std::u16string last = LowerCut(first);
  if (!last.empty() && last.back() == u'\\') last.pop_back();
  size_t slash = last.rfind(u'\\');
  m_szLastComponent = slash == std::u16string::npos ? last : last.substr(slash + 1);
  m_szVID = IdPart(m_szSecond, u"vid");
  m_szPID = IdPart(m_szSecond, u"pid");
  m_szREV = IdPart(m_szSecond, u"rev");
}

BOOL CDeviceStrings::MatchesIds(LPCWSTR vid, LPCWSTR pid) const {
  std::u16string text = u"Vid_" + Text(vid) + u"Pid_" + Text(pid);
  CDeviceStrings pattern(nullptr, text.c_str(), nullptr);
  return !m_szVID.empty() && !pattern.m_szVID.empty() && MatchIdPart(m_szVID, pattern.m_szVID) &&
         MatchIdPart(m_szPID, pattern.m_szPID) && MatchIdPart(m_szREV, pattern.m_szREV);
}

BOOL MatchIdPart(const std::u16string& a, const std::u16string& b) {
  if (a.empty() || b.empty()) return TRUE;
  if (a.size() != b.size()) return FALSE;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x == u'?' || y == u'?') continue;
    if (IsDigit(x)) {
      if (x != y) return FALSE;
    } else if ((x >= u'a' && x <= u'f') || (x >= u'A' && x <= u'F')) {
      char16_t other = static_cast<char16_t>(x ^ 0x20);
      if (y != x && y != other) return FALSE;
    } else {
      return FALSE;
    }
  }
  return TRUE;
}

std::vector<std::u16string> HardwareListEntries(const WCHAR (&list)[VL_HW_LIST_CHARS]) {
  std::vector<std::u16string> out;
  size_t pos = 0;
  while (pos < VL_HW_LIST_CHARS && list[pos]) {
    size_t end = pos;
    while (end < VL_HW_LIST_CHARS && list[end]) ++end;
    out.emplace_back(list + pos, end - pos);
    pos = end + 1;
  }
  return out;
}

void LoadDefaultSupportLists(VL_HARDWARE_VENDOR* rows, ULONG count) {
  VL_TRACE_SCOPE("LoadDefaultSupportLists");
  for (ULONG i = 0; i < count; ++i) {
    for (const auto& d : DefaultLists()) {
      if (d.id != rows[i].id) continue;
      WriteList(d.supported ? rows[i].Supported : rows[i].NotSupported, d.entries);
    }
  }
}

void LoadHardwareSupportLists(VL_HARDWARE_VENDOR* rows, ULONG count, BOOL supported) {
  VL_TRACE_SCOPE("LoadHardwareSupportLists");
  vl::RegKey key;
  if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, supported ? kHardwareSupportedKey : kHardwareNotSupportedKey,
                       vl::KEY_READ, key) != ERROR_SUCCESS)
    return;
  std::u16string name;
  DWORD type = 0;
  std::vector<uint8_t> data;
  for (DWORD index = 0; key.EnumValue(index, name, &type, &data) == ERROR_SUCCESS; ++index) {
    if (type != vl::REG_MULTI_SZ || name.size() >= kMaxValueNameChars || data.size() > kMaxValueDataBytes) continue;
    std::vector<std::u16string> entries = MultiStrings(data);
    for (ULONG i = 0; i < count; ++i) {
      VL_HARDWARE_VENDOR& row = rows[i];
      if (!vl::EqualsNoCase(name, row.shortName) && !vl::EqualsNoCase(name, row.vid)) continue;
      for (const auto& e : entries) {
        std::u16string lower = vl::ToLower(e);
        if (supported)
          AddEntry(row.Supported, row.NotSupported, lower);
        else
          AddEntry(row.NotSupported, row.Supported, lower);
      }
    }
  }
}

void BuildHardwareVendorTable(VL_HARDWARE_VENDOR* rows) {
  VL_TRACE_SCOPE("BuildHardwareVendorTable");
  for (ULONG i = 0; i < VL_HARDWARE_VENDOR_COUNT; ++i) {
    VL_HARDWARE_VENDOR& row = rows[i];
    std::memset(&row, 0, sizeof row);
    row.id = kRows[i].id;
    row.shortName = kRows[i].shortName;
    row.vid = kRows[i].vid;
    row.company = kRows[i].company;
  }
  LoadDefaultSupportLists(rows, VL_HARDWARE_VENDOR_COUNT);
  LoadHardwareSupportLists(rows, VL_HARDWARE_VENDOR_COUNT, TRUE);
  LoadHardwareSupportLists(rows, VL_HARDWARE_VENDOR_COUNT, FALSE);
}

void GetHardwareVendorTable(const VL_HARDWARE_VENDOR** rows, ULONG* count) {
  const VL_HARDWARE_VENDOR* table = Table();
  if (rows) *rows = table;
  if (count) *count = VL_HARDWARE_VENDOR_COUNT;
}

const VL_HARDWARE_VENDOR* FindHardwareVendor(ULONG id) {
  const VL_HARDWARE_VENDOR* table = Table();
  for (ULONG i = 0; i < VL_HARDWARE_VENDOR_COUNT; ++i)
    if (table[i].id == id) return &table[i];
  return nullptr;
}

BOOL VendorSupportsDevice(const VL_HARDWARE_VENDOR* row, const CDeviceStrings* record) {
  if (!row || !record || !vl::EqualsNoCase(record->m_szVID, row->vid)) return FALSE;
  std::vector<std::u16string> supported = HardwareListEntries(row->Supported);
  if (!supported.empty()) {
    for (const auto& p : supported)
      if (record->MatchesIds(row->vid, p.c_str())) return TRUE;
    return FALSE;
  }
  for (const auto& p : HardwareListEntries(row->NotSupported))
    if (record->MatchesIds(row->vid, p.c_str())) return FALSE;
  return TRUE;
}

ULONG FindHardwareVendorForDevice(LPCWSTR deviceId) {
  VL_TRACE_SCOPE("FindHardwareVendorForDevice");
  CDeviceStrings device(nullptr, deviceId, nullptr);
  if (device.m_szVID.empty()) return 0;
  const VL_HARDWARE_VENDOR* table = Table();
  for (ULONG i = 0; i < VL_HARDWARE_VENDOR_COUNT; ++i) {
    const VL_HARDWARE_VENDOR& row = table[i];
    if (!vl::EqualsNoCase(device.m_szVID, row.vid)) continue;
    if (device.m_szPID.empty()) return row.id;
    std::u16string text = u"vid_" + device.m_szVID + u"pid_" + device.m_szPID;
    CDeviceStrings product(nullptr, text.c_str(), nullptr);
    if (VendorSupportsDevice(&row, &product)) return row.id;
  }
  return 0;
}

BOOL IsSupportedDevice(LPCWSTR deviceId) {
  VL_TRACE_SCOPE("IsSupportedDevice");
  CDeviceStrings device(nullptr, deviceId, nullptr);
  const VL_HARDWARE_VENDOR* table = Table();
  for (ULONG i = 0; i < VL_HARDWARE_VENDOR_COUNT; ++i)
    if (VendorSupportsDevice(&table[i], &device)) return TRUE;
  return FALSE;
}

ULONGLONG MakeReaderId(const CDeviceStrings* record) {
  // The sequence owns bits 0-15 only; a counter past 0xFFFF wraps there and never
  // reaches the REV, PID and VID fields.
  uint32_t sequence = g_readerSequence.fetch_add(1) & 0xFFFFu;
  if (!record) return sequence;
  return (HexValue(record->m_szVID) << 48) | (HexValue(record->m_szPID) << 32) | (HexValue(record->m_szREV) << 16) |
         sequence;
}

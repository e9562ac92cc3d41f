/*
 * Models security identifiers and security descriptors. It converts them between text, SDDL and a
 * little-endian self-relative binary layout, and evaluates access against a Token. A Sid is built
 * through one constructor that marks out-of-range input invalid, and ToString and ToBinary return
 * empty for an invalid Sid. A SecurityDescriptor holds optional owner, group, DACL and SACL; an
 * absent DACL means no access control, while an empty one grants nothing but the owner's implicit
 * rights. InheritDescriptor merges a parent's inheritable entries into a child. AccessCheck walks
 * the DACL in order and applies the integrity label taken from the SACL.
 */
#include "vlplatform/security.h"

#include <cstdio>
#include <cstring>

#include "vlplatform/hex.h"
#include "vlplatform/text.h"
#include "vlplatform/token.h"

namespace vl::sec {

namespace {

// The authority is 48 bits wide, stored as six bytes in the binary form.
constexpr uint64_t kMaxAuthority = 0xFFFFFFFFFFFFull;

// Decimal by default; with allowHex a "0x" prefix switches to base 16, but only when digits follow
// it. More than 20 digits are rejected before ParseNumber applies limit.
bool ParseU64(std::string_view s, uint64_t limit, uint64_t& v, bool allowHex) {
  if (s.empty()) return false;
  unsigned base = 10;
  if (allowHex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.size() > 20) return false;
  return ParseNumber(s, base, limit, v);
}

// These helpers write and read little-endian values; callers must already have sized b to hold
// at+2 or at+4 bytes.
void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

// ---- Sid ------------------------------------------------------------------------------

Sid::Sid(uint64_t authority, std::initializer_list<uint32_t> subs)
    : Sid(authority, std::vector<uint32_t>(subs)) {}

// Out-of-range input yields an invalid Sid with authority 0 and no sub-authorities, rather than a
// partly filled one.
Sid::Sid(uint64_t authority, const std::vector<uint32_t>& subs)
    : valid_(authority <= kMaxAuthority && subs.size() <= kMaxSubAuthorities), authority_(authority), subs_(subs) {
  if (!valid_) {
    authority_ = 0;
    subs_.clear();
  }
}

// Takes "S-1-<authority>[-<sub>]..." with S in either case. For example, "S-1-5-32-544" splits
// into {"5","32","544"}, giving authority 5 and subs {32,544}. An empty part, as from a trailing
// '-', fails ParseU64.
std::optional<Sid> Sid::Parse(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The count of parts is the authority plus each sub-authority.
  if (parts.size() > 1 + kMaxSubAuthorities) return std::nullopt;
  uint64_t auth;
  // Only the authority may be hex, matching the 0x form ToString writes for authorities above 32
  // bits.
  if (!ParseU64(parts[0], kMaxAuthority, auth, true)) return std::nullopt;
  std::vector<uint32_t> subs;
  for (size_t i = 1; i < parts.size(); ++i) {
    uint64_t v;
    if (!ParseU64(parts[i], 0xFFFFFFFFull, v, false)) return std::nullopt;
    subs.push_back(static_cast<uint32_t>(v));
  }
  return Sid(auth, subs);
}

std::optional<Sid> Sid::Parse(std::u16string_view text) {
  std::string s;
  if (!Utf16ToUtf8Strict(text, s)) return std::nullopt;
  return Parse(std::string_view(s));
}

// Layout: revision byte 1, sub-authority count, 6-byte big-endian authority, then 32-bit
// little-endian subs. With two subs, need is 8 + 4*2 = 16, which is also what *len receives.
std::optional<Sid> Sid::FromBinary(const uint8_t* p, size_t n, size_t* len) {
  if (!p || n < 8 || p[0] != 1 || p[1] > kMaxSubAuthorities) return std::nullopt;
  size_t need = 8 + 4 * size_t{p[1]};
  if (n < need) return std::nullopt;
  uint64_t auth = 0;
  for (int i = 2; i < 8; ++i) auth = (auth << 8) | p[i];
  std::vector<uint32_t> subs;
  for (size_t i = 0; i < p[1]; ++i) subs.push_back(GetU32(p + 8 + 4 * i));
  if (len) *len = need;
  return Sid(auth, subs);
}

// Appending to a Sid that already has kMaxSubAuthorities subs gives an invalid Sid.
Sid Sid::WithRid(uint32_t rid) const {
  std::vector<uint32_t> s = subs_;
  s.push_back(rid);
  return Sid(authority_, s);
}

// True only for a direct child: the same authority and exactly one extra trailing sub-authority.
bool Sid::IsChildOf(const Sid& prefix) const {
  if (!valid_ || !prefix.valid_ || authority_ != prefix.authority_ || subs_.size() != prefix.subs_.size() + 1)
    return false;
  return std::equal(prefix.subs_.begin(), prefix.subs_.end(), subs_.begin());
}

std::string Sid::ToString() const {
  if (!valid_) return {};
  char buf[32];
  // Authorities up to 32 bits print in decimal and larger ones as 12 hex digits; Parse reads both
  // forms back. "S-1-0x" plus 12 digits fits in buf.
  if (authority_ <= 0xFFFFFFFFull)
    std::snprintf(buf, sizeof buf, "S-1-%llu", static_cast<unsigned long long>(authority_));
  else
    std::snprintf(buf, sizeof buf, "S-1-0x%012llX", static_cast<unsigned long long>(authority_));
  std::string s = buf;
  for (uint32_t v : subs_) {
    s += '-';
    s += std::to_string(v);
  }
  return s;
}

std::u16string Sid::ToWString() const { return Utf8ToUtf16(ToString()); }

std::vector<uint8_t> Sid::ToBinary() const {
  if (!valid_) return {};
  std::vector<uint8_t> b(BinarySize());
  b[0] = 1;
  b[1] = static_cast<uint8_t>(subs_.size());
  // The authority is written big-endian and the subs little-endian, mirroring FromBinary.
  for (int i = 0; i < 6; ++i) b[2 + static_cast<size_t>(i)] = static_cast<uint8_t>(authority_ >> (8 * (5 - i)));
  for (size_t i = 0; i < subs_.size(); ++i) PutU32(b, 8 + 4 * i, subs_[i]);
  return b;
}

namespace wk {
// Each of these well-known identifiers except UnixGroup has a kSidAliases entry, so ToSddl writes
// it abbreviated; IntegrityLabel does only for the four listed levels.
Sid Everyone() { return Sid(1, {0}); }
Sid CreatorOwner() { return Sid(3, {0}); }
Sid CreatorGroup() { return Sid(3, {1}); }
Sid Interactive() { return Sid(5, {4}); }
Sid Anonymous() { return Sid(5, {7}); }
Sid PrincipalSelf() { return Sid(5, {10}); }
Sid AuthenticatedUsers() { return Sid(5, {11}); }
Sid LocalSystem() { return Sid(5, {18}); }
Sid LocalService() { return Sid(5, {19}); }
Sid NetworkService() { return Sid(5, {20}); }
Sid Administrators() { return Sid(5, {32, 544}); }
Sid Users() { return Sid(5, {32, 545}); }
Sid UnixGroup(uint32_t gid) { return Sid(22, {2, gid}); }
Sid IntegrityLabel(DWORD level) { return Sid(16, {level}); }
}  // namespace wk

// ---- Descriptors ----------------------------------------------------------------------

bool SecurityDescriptor::AddAce(uint8_t type, DWORD mask, const Sid& sid, uint8_t flags) {
  // Only allow and deny entries with inheritance flags are accepted. The first call creates the
  // DACL, turning an absent one, which means no access control, into a list.
  if (!sid.IsValid() || (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_DENIED_ACE_TYPE) ||
      (flags & ~VALID_INHERIT_FLAGS))
    return false;
  if (!dacl) dacl.emplace();
  dacl->push_back(Ace{type, flags, mask, sid});
  return true;
}

// Uses the first effective mandatory label in the SACL and skips inherit-only ones. Without a
// label, the result is medium with no-write-up.
DWORD SecurityDescriptor::IntegrityLevel(DWORD* policy) const {
  if (sacl) {
    for (const Ace& a : *sacl) {
      if (a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE && !(a.flags & INHERIT_ONLY_ACE) &&
          a.sid.Authority() == 16 && a.sid.SubAuthorities().size() == 1) {
        if (policy) *policy = a.mask;
        return a.sid.Rid();
      }
    }
  }
  if (policy) *policy = SYSTEM_MANDATORY_LABEL_NO_WRITE_UP;
  return SECURITY_MANDATORY_MEDIUM_RID;
}

namespace {

constexpr size_t kSdHeader = 20;
constexpr size_t kAclHeader = 8;

// Reserves the ACL header, appends each entry, and fills the header last because the total size is
// known only then. Sizes and counts are stored as 16 bits.
void AppendAcl(std::vector<uint8_t>& b, const Acl& acl) {
  size_t at = b.size();
  b.resize(at + kAclHeader);
  for (const Ace& a : acl) {
    std::vector<uint8_t> sid = a.sid.ToBinary();
    size_t ace = b.size();
    b.resize(ace + 8);
    b[ace] = a.type;
    b[ace + 1] = a.flags;
    PutU16(b, ace + 2, static_cast<uint16_t>(8 + sid.size()));
    PutU32(b, ace + 4, a.mask);
    b.insert(b.end(), sid.begin(), sid.end());
  }
  b[at] = 2;  // ACL_REVISION
  b[at + 1] = 0;
  PutU16(b, at + 2, static_cast<uint16_t>(b.size() - at));
  PutU16(b, at + 4, static_cast<uint16_t>(acl.size()));
  PutU16(b, at + 6, 0);
}

// Every step is bounded by both n and the ACL's own declared size. Revisions 2 and 4 are accepted.
// Each entry is at least 8 bytes and a multiple of 4, and its SID must fit inside it.
DWORD ReadAcl(const uint8_t* p, size_t n, size_t off, Acl& out) {
  if (off < kSdHeader || off > n || n - off < kAclHeader) return ERROR_INVALID_ACL;
  const uint8_t* a = p + off;
  if (a[0] != 2 && a[0] != 4) return ERROR_INVALID_ACL;
  size_t size = GetU16(a + 2), count = GetU16(a + 4);
  if (size < kAclHeader || size > n - off) return ERROR_INVALID_ACL;
  size_t pos = kAclHeader;
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    // At least an entry header must remain inside the declared ACL size.
    if (size - pos < 8) return ERROR_INVALID_ACL;
    const uint8_t* e = a + pos;
    size_t aceSize = GetU16(e + 2);
    if (aceSize < 8 || aceSize > size - pos || (aceSize & 3)) return ERROR_INVALID_ACL;
    size_t used = 0;
    auto sid = Sid::FromBinary(e + 8, aceSize - 8, &used);
    if (!sid) return ERROR_INVALID_SID;
    out.push_back(Ace{e[0], e[1], GetU32(e + 4), *sid});
    pos += aceSize;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// The layout is a 20-byte header, then SACL, DACL, owner and group in that order. The offsets at
// 12, 16, 4 and 8 are patched as each part is appended, and stay 0 for absent parts.
std::vector<uint8_t> SecurityDescriptor::ToSelfRelative() const {
  std::vector<uint8_t> b(kSdHeader);
  // The present bits are cleared and then set again only for parts that exist, so they always
  // match the optionals.
  WORD ctl = static_cast<WORD>((control & ~(SE_DACL_PRESENT | SE_SACL_PRESENT)) | SE_SELF_RELATIVE);
  auto putSid = [&](const std::optional<Sid>& s, size_t field) {
    if (!s || !s->IsValid()) return;
    PutU32(b, field, static_cast<uint32_t>(b.size()));
    auto bin = s->ToBinary();
    b.insert(b.end(), bin.begin(), bin.end());
  };
  if (sacl) {
    ctl |= SE_SACL_PRESENT;
    PutU32(b, 12, static_cast<uint32_t>(b.size()));
    AppendAcl(b, *sacl);
  }
  if (dacl) {
    ctl |= SE_DACL_PRESENT;
    PutU32(b, 16, static_cast<uint32_t>(b.size()));
    AppendAcl(b, *dacl);
  }
  putSid(owner, 4);
  putSid(group, 8);
  b[0] = 1;
  b[1] = 0;
  PutU16(b, 2, ctl);
  return b;
}

// Parses into a local descriptor and assigns out only on success, so out is untouched on any
// error.
DWORD SecurityDescriptor::FromSelfRelative(const uint8_t* p, size_t n, SecurityDescriptor& out) {
  if (!p || n < kSdHeader || p[0] != 1) return ERROR_INVALID_SECURITY_DESCR;
  WORD ctl = GetU16(p + 2);
  if (!(ctl & SE_SELF_RELATIVE)) return ERROR_INVALID_SECURITY_DESCR;
  SecurityDescriptor sd;
  auto readSid = [&](size_t field, std::optional<Sid>& dst) -> DWORD {
    uint32_t off = GetU32(p + field);
    if (off == 0) return ERROR_SUCCESS;
    // A nonzero offset must point inside the buffer, past the header; FromBinary then checks that
    // the SID fits in the bytes left.
    if (off < kSdHeader || off >= n) return ERROR_INVALID_SECURITY_DESCR;
    auto s = Sid::FromBinary(p + off, n - off);
    if (!s) return ERROR_INVALID_SID;
    dst = *s;
    return ERROR_SUCCESS;
  };
  if (DWORD e = readSid(4, sd.owner)) return e;
  if (DWORD e = readSid(8, sd.group)) return e;
  if (ctl & SE_SACL_PRESENT) {
    uint32_t off = GetU32(p + 12);
    // A present SACL at offset 0 leaves sacl absent.
    if (off) {
      Acl a;
      if (DWORD e = ReadAcl(p, n, off, a)) return e;
      sd.sacl = std::move(a);
    }
  }
  if (ctl & SE_DACL_PRESENT) {
    uint32_t off = GetU32(p + 16);
    // A present DACL at offset 0 is a null DACL: no access control.
    if (off) {
      Acl a;
      if (DWORD e = ReadAcl(p, n, off, a)) return e;
      sd.dacl = std::move(a);
    }
  }
  // Other control bits, such as protected or auto-inherited, are kept as read.
  sd.control = static_cast<WORD>(ctl & ~(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT));
  out = std::move(sd);
  return ERROR_SUCCESS;
}

// ---- SDDL -----------------------------------------------------------------------------

namespace {

struct SidAlias {
  const char* abbr;
  const char* sid;
};
// Used both ways: SidAbbreviation compares against the full text, and SidFromSddlText resolves the
// two-letter form.
constexpr SidAlias kSidAliases[] = {
    {"WD", "S-1-1-0"},      {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},          {"OW", "S-1-3-4"},
    {"IU", "S-1-5-4"},      {"AN", "S-1-5-7"},      {"PS", "S-1-5-10"},         {"AU", "S-1-5-11"},
    {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},         {"BA", "S-1-5-32-544"},
    {"BU", "S-1-5-32-545"}, {"LW", "S-1-16-4096"},  {"ME", "S-1-16-8192"},      {"HI", "S-1-16-12288"},
    {"SI", "S-1-16-16384"},
};

struct RightAlias {
  const char* abbr;
  DWORD mask;
};
// Composite aliases, written when a mask equals one exactly.
constexpr RightAlias kCompositeRights[] = {
    {"GA", GENERIC_ALL}, {"GR", GENERIC_READ}, {"GW", GENERIC_WRITE}, {"GX", GENERIC_EXECUTE},
    {"FA", 0x001F01FF},  {"FR", 0x00120089},   {"FW", 0x00120116},    {"FX", 0x001200A0},
    {"KA", 0x000F003F},  {"KR", 0x00020019},   {"KW", 0x00020006},
};
// Single-bit aliases in the order they are written.
constexpr RightAlias kBitRights[] = {
    {"CC", 0x1},        {"DC", 0x2},          {"LC", 0x4},         {"SW", 0x8},         {"RP", 0x10},
    {"WP", 0x20},       {"DT", 0x40},         {"LO", 0x80},        {"CR", 0x100},       {"SD", DELETE},
    {"RC", READ_CONTROL}, {"WD", WRITE_DAC},  {"WO", WRITE_OWNER}, {"GA", GENERIC_ALL}, {"GX", GENERIC_EXECUTE},
    {"GW", GENERIC_WRITE}, {"GR", GENERIC_READ},
};
// Label masks carry no-write-up, no-read-up and no-execute-up as separate bits.
constexpr RightAlias kLabelRights[] = {{"NW", 0x1}, {"NR", 0x2}, {"NX", 0x4}};

struct FlagAlias {
  const char* abbr;
  uint8_t flag;
};
constexpr FlagAlias kAceFlags[] = {{"OI", OBJECT_INHERIT_ACE},
                                   {"CI", CONTAINER_INHERIT_ACE},
                                   {"NP", NO_PROPAGATE_INHERIT_ACE},
                                   {"IO", INHERIT_ONLY_ACE},
                                   {"ID", INHERITED_ACE}};

std::string SidText(const Sid& s) {
  std::string a = SidAbbreviation(s);
  return a.empty() ? s.ToString() : a;
}

// An exact composite match wins; otherwise the bit aliases are concatenated. For example,
// 0x00120089 gives "FR" and 0x3 gives "CCDC". Any bit without an alias, or a zero mask, falls back
// to hex, e.g. 0x200 gives "0x200".
std::string RightsText(DWORD mask, bool label) {
  if (!label) {
    for (const auto& r : kCompositeRights)
      if (r.mask == mask) return r.abbr;
  }
  std::string out;
  DWORD left = mask;
  if (label) {
    for (const auto& r : kLabelRights)
      if (left & r.mask) {
        out += r.abbr;
        left &= ~r.mask;
      }
  } else {
    for (const auto& r : kBitRights)
      if (left & r.mask) {
        out += r.abbr;
        left &= ~r.mask;
      }
  }
  if (left == 0 && !out.empty()) return out;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", mask);
  return buf;
}

// Writes each entry as "(type;flags;rights;;;sid)" with the object GUID fields empty. Types other
// than allow, deny and label produce an empty type field.
void AclText(std::string& out, const Acl& acl) {
  for (const Ace& a : acl) {
    out += '(';
    out += a.type == ACCESS_ALLOWED_ACE_TYPE  ? "A"
           : a.type == ACCESS_DENIED_ACE_TYPE ? "D"
           : a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE ? "ML"
                                                        : "";
    out += ';';
    for (const auto& f : kAceFlags)
      if (a.flags & f.flag) out += f.abbr;
    out += ';';
    out += RightsText(a.mask, a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE);
    out += ";;;";
    out += SidText(a.sid);
    out += ')';
  }
}

// A leading digit means a numeric mask, which may be hex. Otherwise the text is read as two-letter
// aliases OR'ed together, so "CCDC" gives 0x3. Label entries accept only NW, NR and NX.
bool ParseRights(std::string_view s, bool label, DWORD& mask) {
  if (s.empty()) return false;
  if (s[0] >= '0' && s[0] <= '9') {
    uint64_t v;
    if (!ParseU64(s, 0xFFFFFFFFull, v, true)) return false;
    mask = static_cast<DWORD>(v);
    return true;
  }
  if (s.size() % 2) return false;
  DWORD m = 0;
  for (size_t i = 0; i < s.size(); i += 2) {
    std::string_view t = s.substr(i, 2);
    bool found = false;
    auto scan = [&](const auto& table) {
      for (const auto& r : table)
        if (!found && t == r.abbr) {
          m |= r.mask;
          found = true;
        }
    };
    if (label) {
      scan(kLabelRights);
    } else {
      scan(kCompositeRights);
      scan(kBitRights);
    }
    if (!found) return false;
  }
  mask = m;
  return true;
}

// Expects exactly six ';'-separated fields: type;flags;rights;object;inherited object;sid. Both
// object fields must be empty. Repeated flag aliases are accepted.
bool ParseAce(std::string_view body, Ace& ace) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (size_t i = 0; i <= body.size(); ++i)
    if (i == body.size() || body[i] == ';') {
      f.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return false;
  if (f[0] == "A") ace.type = ACCESS_ALLOWED_ACE_TYPE;
  else if (f[0] == "D") ace.type = ACCESS_DENIED_ACE_TYPE;
  else if (f[0] == "ML") ace.type = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
  else return false;
  if (f[1].size() % 2) return false;
  ace.flags = 0;
  for (size_t i = 0; i < f[1].size(); i += 2) {
    bool found = false;
    for (const auto& fl : kAceFlags)
      if (f[1].substr(i, 2) == fl.abbr) {
        ace.flags |= fl.flag;
        found = true;
      }
    if (!found) return false;
  }
  if (!ParseRights(f[2], ace.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE, ace.mask)) return false;
  auto sid = SidFromSddlText(f[5]);
  if (!sid) return false;
  ace.sid = *sid;
  return true;
}

// "<flags>(<ace>)(<ace>)..." of a D: or S: section.
bool ParseAclSection(std::string_view s, Acl& acl, WORD& control, bool isDacl, bool& nullAcl) {
  size_t i = 0;
  nullAcl = false;
  // Leading section flags: AI and P set auto-inherited and protected for the DACL only, AR is read
  // and ignored, and NO_ACCESS_CONTROL marks a null ACL.
  while (i < s.size() && s[i] != '(') {
    if (s.substr(i, 2) == "AI") {
      if (isDacl) control |= SE_DACL_AUTO_INHERITED;
      i += 2;
    } else if (s.substr(i, 2) == "AR") {
      i += 2;
    } else if (s[i] == 'P') {
      if (isDacl) control |= SE_DACL_PROTECTED;
      i += 1;
    } else if (s.substr(i, 17) == "NO_ACCESS_CONTROL") {
      nullAcl = true;
      i += 17;
    } else {
      return false;
    }
  }
  while (i < s.size()) {
    if (s[i] != '(') return false;
    size_t close = s.find(')', i);
    if (close == std::string_view::npos) return false;
    Ace a;
    if (!ParseAce(s.substr(i + 1, close - i - 1), a)) return false;
    // A DACL takes only allow and deny entries, and a SACL only label entries.
    if (isDacl && a.type == SYSTEM_MANDATORY_LABEL_ACE_TYPE) return false;
    if (!isDacl && a.type != SYSTEM_MANDATORY_LABEL_ACE_TYPE) return false;
    acl.push_back(a);
    i = close + 1;
  }
  // A null ACL that also lists entries is rejected.
  return !(nullAcl && !acl.empty());
}

}  // namespace

std::string SidAbbreviation(const Sid& sid) {
  std::string text = sid.ToString();
  for (const auto& a : kSidAliases)
    if (text == a.sid) return a.abbr;
  return {};
}

// Two-character text is read only as an alias; an unknown pair fails instead of being parsed as
// SID text.
std::optional<Sid> SidFromSddlText(std::string_view s) {
  if (s.size() == 2) {
    for (const auto& a : kSidAliases)
      if (s == a.abbr) return Sid::Parse(std::string_view(a.sid));
    return std::nullopt;
  }
  return Sid::Parse(s);
}

// Writes sections in the order O, G, D, S. An absent DACL is written as NO_ACCESS_CONTROL, which
// FromSddl reads back as absent. 'P' comes before "AI", the same order ParseAclSection accepts.
std::string SecurityDescriptor::ToSddl() const {
  std::string out;
  if (owner && owner->IsValid()) out += "O:" + SidText(*owner);
  if (group && group->IsValid()) out += "G:" + SidText(*group);
  out += "D:";
  if (control & SE_DACL_PROTECTED) out += 'P';
  if (control & SE_DACL_AUTO_INHERITED) out += "AI";
  if (dacl) AclText(out, *dacl);
  else out += "NO_ACCESS_CONTROL";
  if (sacl) {
    out += "S:";
    AclText(out, *sacl);
  }
  return out;
}

// Sections may come in any order, each at most once, and out is assigned only on success. Without
// a D: section the DACL stays absent, meaning no access control.
DWORD SecurityDescriptor::FromSddl(std::string_view s, SecurityDescriptor& out) {
  SecurityDescriptor sd;
  bool sawDacl = false;
  size_t i = 0;
  while (i < s.size()) {
    if (i + 1 >= s.size() || s[i + 1] != ':') return ERROR_INVALID_PARAMETER;
    char tag = s[i];
    i += 2;
    // The section runs to the next "X:" outside parentheses.
    size_t end = i;
    // For example, in "O:BAD:(A;;GA;;;WD)" the owner body stops at the 'D' followed by ':', giving
    // "BA". Parentheses are tracked so a ':' inside an entry does not end the section.
    int depth = 0;
    while (end < s.size()) {
      char c = s[end];
      if (c == '(') ++depth;
      else if (c == ')') --depth;
      else if (depth == 0 && end + 1 < s.size() && s[end + 1] == ':' &&
               (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
        break;
      ++end;
    }
    std::string_view body = s.substr(i, end - i);
    i = end;
    switch (tag) {
      case 'O':
      case 'G': {
        auto sid = SidFromSddlText(body);
        // A second owner or group section is rejected.
        if (!sid || (tag == 'O' ? sd.owner : sd.group)) return ERROR_INVALID_PARAMETER;
        (tag == 'O' ? sd.owner : sd.group) = *sid;
        break;
      }
      case 'D': {
        if (sawDacl) return ERROR_INVALID_PARAMETER;
        sawDacl = true;
        Acl acl;
        bool nullAcl = false;
        if (!ParseAclSection(body, acl, sd.control, true, nullAcl)) return ERROR_INVALID_PARAMETER;
        if (!nullAcl) sd.dacl = std::move(acl);
        break;
      }
      case 'S': {
        if (sd.sacl) return ERROR_INVALID_PARAMETER;
        Acl acl;
        bool nullAcl = false;
        WORD ignored = 0;
        // A SACL may not be null, and any AI or P flags given for it are dropped.
        if (!ParseAclSection(body, acl, ignored, false, nullAcl) || nullAcl) return ERROR_INVALID_PARAMETER;
        sd.sacl = std::move(acl);
        break;
      }
      default:
        return ERROR_INVALID_PARAMETER;
    }
  }
  out = std::move(sd);
  return ERROR_SUCCESS;
}

DWORD SecurityDescriptor::FromSddl(std::u16string_view sddl, SecurityDescriptor& out) {
  std::string s;
  if (!Utf16ToUtf8Strict(sddl, s)) return ERROR_INVALID_PARAMETER;
  return FromSddl(std::string_view(s), out);
}

// ---- Mapping, inheritance and the check ----------------------------------------------

DWORD MapGenericMask(DWORD mask, const GenericMapping& m) {
  // Clears the generic bits and ORs in their mapped rights. With genericRead = 0x1,
  // GENERIC_READ|DELETE becomes 0x1|DELETE.
  DWORD out = mask & ~GENERIC_MASK;
  if (mask & GENERIC_READ) out |= m.genericRead;
  if (mask & GENERIC_WRITE) out |= m.genericWrite;
  if (mask & GENERIC_EXECUTE) out |= m.genericExecute;
  if (mask & GENERIC_ALL) out |= m.genericAll;
  return out;
}

// The child's explicit entries come first, followed by the parent's inheritable ones unless the
// child is protected. Owner and group are taken from the arguments, and only the protected bit is
// kept from the child's control.
SecurityDescriptor InheritDescriptor(const SecurityDescriptor& parent, const SecurityDescriptor& child,
                                     bool isContainer, const Sid& owner, const Sid& group,
                                     const GenericMapping& mapping) {
  SecurityDescriptor sd;
  sd.owner = owner;
  sd.group = group;
  sd.control = child.control & SE_DACL_PROTECTED;
  sd.sacl = child.sacl;
  Acl acl;
  if (child.dacl)
    for (const Ace& a : *child.dacl)
      if (!(a.flags & INHERITED_ACE)) acl.push_back(a);
  bool inherited = false;
  if (!(child.control & SE_DACL_PROTECTED) && parent.dacl) {
    for (const Ace& a : *parent.dacl) {
      bool toObject = a.flags & OBJECT_INHERIT_ACE;
      bool toContainer = a.flags & CONTAINER_INHERIT_ACE;
      // An object takes entries marked OI; a container takes entries marked OI or CI.
      if (isContainer ? !toContainer && !toObject : !toObject) continue;
      Ace e = a;
      // Creator placeholders become the new object's actual owner or group.
      if (e.sid == wk::CreatorOwner()) e.sid = owner;
      else if (e.sid == wk::CreatorGroup()) e.sid = group;
      e.mask = MapGenericMask(e.mask, mapping);
      uint8_t f = INHERITED_ACE;
      // Objects, and containers under NO_PROPAGATE_INHERIT_ACE, get only INHERITED_ACE, so the
      // entry stops there. For example, an OI-only entry reaching a container becomes ID|OI|IO: it
      // does not apply to the container but still passes to objects below it.
      if (isContainer && !(a.flags & NO_PROPAGATE_INHERIT_ACE)) {
        // A container passes the entry on; an object-only entry stays inherit-only here.
        f |= a.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        if (!toContainer) f |= INHERIT_ONLY_ACE;
      }
      e.flags = f;
      acl.push_back(e);
      inherited = true;
    }
    // Set whenever a parent DACL was consulted, even if no entry qualified.
    sd.control |= SE_DACL_AUTO_INHERITED;
  }
  // The DACL is absent only if neither the child nor the parent had one.
  if (child.dacl || inherited || parent.dacl) sd.dacl = std::move(acl);
  return sd;
}

// Any refusal returns a default AccessResult. With MAXIMUM_ALLOWED, the result is every right the
// descriptor grants rather than a fixed request.
AccessResult AccessCheck(const SecurityDescriptor& sd, const Token& token, DWORD desired,
                         const GenericMapping& mapping, const Sid* principalSelf) {
  AccessResult r;
  const bool maxAllowed = desired & MAXIMUM_ALLOWED;
  const DWORD want = MapGenericMask(desired & ~MAXIMUM_ALLOWED, mapping);
  // A request that maps to no rights is refused unless MAXIMUM_ALLOWED is set.
  if (!maxAllowed && want == 0) return r;
  if (want & ACCESS_SYSTEM_SECURITY) return r;  // no token holds the audit privilege

  // No write-up: a token below the object's integrity level loses the write-only rights.
  DWORD policy = 0;
  DWORD mandatoryDenied = 0;
  if (token.integrityLevel < sd.IntegrityLevel(&policy) && (policy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP))
    mandatoryDenied = mapping.genericWrite & ~(mapping.genericRead | mapping.genericExecute);

  DWORD granted = 0;
  if (!sd.dacl) {
    // A null DACL grants whatever was asked; with MAXIMUM_ALLOWED it also adds genericAll and the
    // standard rights.
    granted = want | (maxAllowed ? (mapping.genericAll | STANDARD_RIGHTS_ALL) : 0);
  } else {
    DWORD denied = 0;
    // The owner gets READ_CONTROL and WRITE_DAC before any entry is read, so a later deny cannot
    // remove them, since denies skip granted bits.
    if (sd.owner && token.Matches(*sd.owner)) granted |= READ_CONTROL | WRITE_DAC;
    for (const Ace& a : *sd.dacl) {
      if (a.flags & INHERIT_ONLY_ACE) continue;
      if (a.type != ACCESS_ALLOWED_ACE_TYPE && a.type != ACCESS_DENIED_ACE_TYPE) continue;
      const Sid* sid = &a.sid;
      // The PrincipalSelf placeholder stands for the supplied principal when one is given.
      if (principalSelf && principalSelf->IsValid() && *sid == wk::PrincipalSelf()) sid = principalSelf;
      if (!token.Matches(*sid)) continue;
      DWORD m = MapGenericMask(a.mask, mapping);
      if (a.type == ACCESS_ALLOWED_ACE_TYPE) {
        // Entry order matters: an allow cannot grant bits that an earlier deny already refused.
        granted |= m & ~denied;
      } else {
        // A deny entry refuses what it names and is not yet granted.
        if (!maxAllowed && (m & want & ~granted)) return r;
        denied |= m & ~granted;
      }
      // Without MAXIMUM_ALLOWED, the walk stops once every wanted bit is granted, so later denies
      // are never seen.
      if (!maxAllowed && (want & ~granted) == 0) break;
    }
  }
  granted &= ~mandatoryDenied;
  if ((want & ~granted) || (maxAllowed && granted == 0)) return r;
  r.status = ERROR_SUCCESS;
  // A plain request reports exactly the wanted rights, not the extra ones the entries granted.
  r.granted = maxAllowed ? granted : want;
  return r;
}

}  // namespace vl::sec

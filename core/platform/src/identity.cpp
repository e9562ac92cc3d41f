#include "vlplatform/identity.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "vlplatform/paths.h"
#include "vlplatform/security.h"
#include "vlplatform/text.h"

namespace vl {

namespace {

std::string MachineIdHex() {
  if (const char* v = std::getenv("VL_MACHINE_ID"); v && *v) return v;
  std::ifstream f("/etc/machine-id");
  std::string id;
  std::getline(f, id);
  return id;
}

void DomainParts(uint32_t out[3]) {
  std::string hex = MachineIdHex();
  uint8_t b[12] = {};
  for (size_t i = 0; i < 12 && 2 * i + 1 < hex.size(); ++i) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
    b[i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
  }
  for (int k = 0; k < 3; ++k)
    out[k] = uint32_t{b[4 * k]} | (uint32_t{b[4 * k + 1]} << 8) | (uint32_t{b[4 * k + 2]} << 16) |
             (uint32_t{b[4 * k + 3]} << 24);
}

}  // namespace

std::string MachineDomainSid() {
  uint32_t p[3];
  DomainParts(p);
  char buf[64];
  std::snprintf(buf, sizeof buf, "S-1-5-21-%u-%u-%u", p[0], p[1], p[2]);
  return buf;
}

std::string UserSidString(uid_t uid) {
  if (paths::IsSystemAccount(uid)) return "S-1-5-18";
  return MachineDomainSid() + "-" + std::to_string(uid);
}

bool UidFromSidString(const std::string& sid, uid_t& uid) {
  if (sid == "S-1-5-18") {
    uid = paths::SystemUid();
    return true;
  }
  std::string prefix = MachineDomainSid() + "-";
  if (sid.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rid = sid.substr(prefix.size());
  if (rid.empty() || rid.size() > 10 || rid.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long v = std::strtoul(rid.c_str(), nullptr, 10);
  if (v > 0xFFFFFFFFul) return false;
  uid = static_cast<uid_t>(v);
  return true;
}

}  // namespace vl

// ---- SIDs of Unix identities and account lookups --------------------------------------

namespace vl::sec {

namespace {

size_t LookupBufferSize() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  long g = sysconf(_SC_GETGR_R_SIZE_MAX);
  long m = std::max({n, g, 16384L});
  return static_cast<size_t>(m);
}

std::optional<PasswdEntry> FromPasswd(const passwd* p) {
  if (!p) return std::nullopt;
  return PasswdEntry{p->pw_uid, p->pw_gid, p->pw_name ? p->pw_name : "", p->pw_gecos ? p->pw_gecos : "",
                     p->pw_dir ? p->pw_dir : ""};
}

std::optional<std::string> GroupName(gid_t gid) {
  std::vector<char> buf(LookupBufferSize());
  group g{}, *res = nullptr;
  while (getgrgid_r(gid, &g, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (!res || !res->gr_name) return std::nullopt;
  return std::string(res->gr_name);
}

}  // namespace

std::optional<gid_t> GroupIdByName(const std::string& name) {
  std::vector<char> buf(LookupBufferSize());
  group g{}, *res = nullptr;
  while (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (!res) return std::nullopt;
  return res->gr_gid;
}

Sid MachineDomain() {
  uint32_t p[3];
  DomainParts(p);
  return Sid(5, {21, p[0], p[1], p[2]});
}

Sid UserSid(uid_t uid) {
  if (paths::IsSystemAccount(uid)) return wk::LocalSystem();
  return MachineDomain().WithRid(static_cast<uint32_t>(uid));
}

Sid GroupSid(gid_t gid) { return wk::UnixGroup(static_cast<uint32_t>(gid)); }

std::optional<uid_t> UidFromSid(const Sid& sid) {
  if (sid == wk::LocalSystem()) return paths::SystemUid();
  if (!sid.IsChildOf(MachineDomain())) return std::nullopt;
  return static_cast<uid_t>(sid.Rid());
}

std::optional<gid_t> GidFromSid(const Sid& sid) {
  if (!sid.IsChildOf(Sid(22, {2}))) return std::nullopt;
  return static_cast<gid_t>(sid.Rid());
}

std::string AdminGroupName() {
  if (const char* v = std::getenv("VL_ADMIN_GROUP"); v && *v) return v;
  return "sudo";
}

bool IsAdministratorIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (uid == 0 || paths::IsSystemAccount(uid)) return true;
  auto admin = GroupIdByName(AdminGroupName());
  if (!admin) return false;
  return gid == *admin || std::find(groups.begin(), groups.end(), *admin) != groups.end();
}

std::vector<gid_t> UserGroups(const std::string& userName, gid_t gid) {
  int n = 32;
  std::vector<gid_t> g(static_cast<size_t>(n));
  for (int tries = 0; tries < 8; ++tries) {
    int count = n;
    if (getgrouplist(userName.c_str(), gid, g.data(), &count) >= 0) {
      g.resize(static_cast<size_t>(count));
      return g;
    }
    n = std::max(count, n * 2);
    g.resize(static_cast<size_t>(n));
  }
  return {gid};
}

std::string AccountDomainName() {
  std::string h = paths::MachineName();
  h = h.substr(0, h.find('.'));
  if (h.size() > 15) h.resize(15);
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

std::optional<PasswdEntry> PasswdByName(const std::string& name) {
  std::vector<char> buf(LookupBufferSize());
  passwd p{}, *res = nullptr;
  while (getpwnam_r(name.c_str(), &p, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  return FromPasswd(res);
}

std::optional<PasswdEntry> PasswdByUid(uid_t uid) {
  std::vector<char> buf(LookupBufferSize());
  passwd p{}, *res = nullptr;
  while (getpwuid_r(uid, &p, buf.data(), buf.size(), &res) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  return FromPasswd(res);
}

namespace {
struct WellKnownName {
  const char* sid;
  const char* domain;
  const char* name;
  SidNameUse use;
};
constexpr WellKnownName kWellKnownNames[] = {
    {"S-1-1-0", "", "Everyone", SidNameUse::WellKnownGroup},
    {"S-1-3-0", "", "CREATOR OWNER", SidNameUse::WellKnownGroup},
    {"S-1-3-1", "", "CREATOR GROUP", SidNameUse::WellKnownGroup},
    {"S-1-5-4", "NT AUTHORITY", "INTERACTIVE", SidNameUse::WellKnownGroup},
    {"S-1-5-7", "NT AUTHORITY", "ANONYMOUS LOGON", SidNameUse::WellKnownGroup},
    {"S-1-5-10", "NT AUTHORITY", "SELF", SidNameUse::WellKnownGroup},
    {"S-1-5-11", "NT AUTHORITY", "Authenticated Users", SidNameUse::WellKnownGroup},
    {"S-1-5-18", "NT AUTHORITY", "SYSTEM", SidNameUse::WellKnownGroup},
    {"S-1-5-19", "NT AUTHORITY", "LOCAL SERVICE", SidNameUse::WellKnownGroup},
    {"S-1-5-20", "NT AUTHORITY", "NETWORK SERVICE", SidNameUse::WellKnownGroup},
    {"S-1-5-32-544", "BUILTIN", "Administrators", SidNameUse::Alias},
    {"S-1-5-32-545", "BUILTIN", "Users", SidNameUse::Alias},
};
}  // namespace

std::optional<Account> LookupAccountBySid(const Sid& sid) {
  if (!sid.IsValid()) return std::nullopt;
  std::string text = sid.ToString();
  for (const auto& w : kWellKnownNames)
    if (text == w.sid) return Account{w.domain, w.name, w.use};
  if (sid == MachineDomain()) return Account{AccountDomainName(), "", SidNameUse::Domain};
  if (auto uid = UidFromSid(sid)) {
    if (auto pw = PasswdByUid(*uid)) return Account{AccountDomainName(), pw->name, SidNameUse::User};
    return std::nullopt;
  }
  if (auto gid = GidFromSid(sid)) {
    if (auto name = GroupName(*gid)) return Account{"Unix Group", *name, SidNameUse::Group};
  }
  return std::nullopt;
}

std::optional<Sid> LookupSidByName(std::string_view full) {
  std::string domain, name(full);
  if (auto bs = full.find('\\'); bs != std::string_view::npos) {
    domain = std::string(full.substr(0, bs));
    name = std::string(full.substr(bs + 1));
  }
  if (name.empty()) return std::nullopt;
  bool anyDomain = domain.empty();
  for (const auto& w : kWellKnownNames)
    if (EqualsNoCase(name, std::string_view(w.name)) && (anyDomain || EqualsNoCase(domain, std::string_view(w.domain))))
      return Sid::Parse(std::string_view(w.sid));
  if (!anyDomain && !EqualsNoCase(domain, AccountDomainName()) && !EqualsNoCase(domain, std::string_view("Unix Group")))
    return std::nullopt;
  if (!EqualsNoCase(domain, std::string_view("Unix Group")))
    if (auto pw = PasswdByName(name)) return UserSid(pw->uid);
  if (auto gid = GroupIdByName(name)) return GroupSid(*gid);
  return std::nullopt;
}

}  // namespace vl::sec

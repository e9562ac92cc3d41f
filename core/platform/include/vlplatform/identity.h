// Account identity: how Unix uids and gids become SIDs, and account lookups.
//   - the machine account domain is "S-1-5-21-a-b-c" from the first 12 bytes of
//     /etc/machine-id (override: VL_MACHINE_ID);
//   - the system account (paths::SystemUid) is S-1-5-18; any other local user is the
//     domain SID with the uid as RID;
//   - a Unix group is S-1-22-2-<gid>;
//   - administrators (S-1-5-32-544) are the system account, root and the members of the
//     admin group (setting VL_ADMIN_GROUP, default "sudo").
// Lookups go through getpwnam_r / getpwuid_r / getgrgid_r / getgrouplist.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/security.h"

namespace vl {

// "S-1-5-21-a-b-c" from the first 12 bytes of /etc/machine-id (override: VL_MACHINE_ID).
std::string MachineDomainSid();
// S-1-5-18 for the system account, else the domain SID with the uid as RID.
std::string UserSidString(uid_t uid);
// The uid for a SID text of this machine; false when it names no local uid.
bool UidFromSidString(const std::string& sid, uid_t& uid);

namespace sec {

Sid MachineDomain();
Sid UserSid(uid_t uid);
Sid GroupSid(gid_t gid);
std::optional<uid_t> UidFromSid(const Sid& sid);
std::optional<gid_t> GidFromSid(const Sid& sid);

// Name of the admin group (VL_ADMIN_GROUP, default "sudo").
std::string AdminGroupName();
// Whether a Unix identity with these groups is an administrator.
bool IsAdministratorIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);
// The gid of a group name (getgrnam_r); nullopt when there is no such group.
std::optional<gid_t> GroupIdByName(const std::string& name);
// Supplementary groups of a user (getgrouplist), the primary group included.
std::vector<gid_t> UserGroups(const std::string& userName, gid_t gid);

// The NetBIOS-style name of the account domain: the host name up to its first dot,
// upper case, at most 15 characters.
std::string AccountDomainName();

enum class SidNameUse { User = 1, Group = 2, Domain = 3, Alias = 4, WellKnownGroup = 5, Unknown = 8 };
struct Account {
  std::string domain;
  std::string name;
  SidNameUse use = SidNameUse::Unknown;
};
// Domain and account of a SID: local users ("<DOMAIN>", user name), the system account
// ("NT AUTHORITY", "SYSTEM"), Unix groups ("Unix Group", group name), the built-in
// aliases ("BUILTIN", ...) and the well-known groups ("", "Everyone" ...).
std::optional<Account> LookupAccountBySid(const Sid& sid);
// The SID of an account name, "DOMAIN\name" (the domain must be this machine's, "BUILTIN"
// or "NT AUTHORITY") or a bare name (a local user, else a Unix group).
std::optional<Sid> LookupSidByName(std::string_view name);

struct PasswdEntry {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string gecos;  // the comment field: the full name, then any ','-separated extras
  std::string home;   // the home folder
};
std::optional<PasswdEntry> PasswdByName(const std::string& name);
std::optional<PasswdEntry> PasswdByUid(uid_t uid);

}  // namespace sec
}  // namespace vl

VL_PLATFORM_API_END

// Minimal account identity used by the platform itself: the machine account-domain SID
// derived from /etc/machine-id and the SID text of a local uid.
#pragma once
#include <string>
#include <sys/types.h>

namespace vl {

// "S-1-5-21-a-b-c" from the first 12 bytes of /etc/machine-id (override: VL_MACHINE_ID).
std::string MachineDomainSid();
// S-1-5-18 for the system account, else the domain SID with the uid as RID.
std::string UserSidString(uid_t uid);
// The uid for a SID text of this machine; false when it names no local uid.
bool UidFromSidString(const std::string& sid, uid_t& uid);

}  // namespace vl

#include "vlplatform/identity.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "vlplatform/paths.h"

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

// What the end-to-end test and the benchmark of the remote-desktop channel over FreeRDP
// share: the process's own network and mount namespaces (entered before main, while the
// process has one thread: lo up, a tmpfs on /tmp, an overlay on the system library folder
// holding the scripted add-in where xfreerdp looks for it), and the script and log of
// that add-in (scriptaddin.c).
#pragma once
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vltest/files.h"

namespace vlchnltest {

inline constexpr char kAddinDir[] = "/usr/lib/x86_64-linux-gnu/freerdp2";

// Why the namespaces cannot be had; empty once they are.
inline std::string& NamespaceProblem() {
  static std::string problem = "not tried";
  return problem;
}

// addin: the built add-in, copied to kAddinDir/libvlchnl-client.so.
inline bool EnterFreeRdpNamespaces(const std::string& addin) {
  std::string& problem = NamespaceProblem();
  auto fail = [&](const std::string& what) {
    problem = what + ": " + std::strerror(errno);
    return false;
  };
  if (geteuid() != 0) {
    problem = "namespaces and the overlay need root";
    return false;
  }
  for (const char* p : {"/usr/bin/Xvfb", "/usr/bin/xfreerdp"})
    if (access(p, X_OK) != 0) return fail(std::string(p) + " is not installed");
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private mounts");
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags |= IFF_UP;
    up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (s >= 0) close(s);
  if (!up) return fail("lo up");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return fail("tmpfs on /tmp");
  if (mkdir("/tmp/.X11-unix", 01777) != 0 || chmod("/tmp/.X11-unix", 01777) != 0) return fail("/tmp/.X11-unix");
  mkdir("/tmp/.overlay", 0700);
  mkdir("/tmp/.overlay/upper", 0755);
  mkdir("/tmp/.overlay/work", 0700);
  if (mount("overlay", "/usr/lib/x86_64-linux-gnu", "overlay", 0,
            "lowerdir=/usr/lib/x86_64-linux-gnu,upperdir=/tmp/.overlay/upper,workdir=/tmp/.overlay/work") != 0)
    return fail("overlay on /usr/lib/x86_64-linux-gnu");
  mkdir(kAddinDir, 0755);
  std::error_code ec;
  std::filesystem::copy_file(addin, std::string(kAddinDir) + "/libvlchnl-client.so",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    problem = "copying the add-in: " + ec.message();
    return false;
  }
  problem.clear();
  return true;
}

// The rest of the first line of the log that starts with prefix (exact: the whole line);
// "<none>" when none comes (the bound only turns a hang into a failure).
inline std::string WaitForLog(const std::string& path, const std::string& prefix, bool exact = false) {
  for (int i = 0; i < 3000; ++i) {
    std::istringstream in(vltest::ReadFile(path));
    for (std::string l; std::getline(in, l);)
      if (exact ? l == prefix : l.compare(0, prefix.size(), prefix) == 0) return l.substr(prefix.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "<none>";
}
inline bool WaitForLine(const std::string& path, const std::string& line) {
  return WaitForLog(path, line, true).empty();
}

// One message of the add-in's script.
inline void AppendRecord(std::string& script, const std::vector<unsigned char>& msg) {
  uint32_t n = static_cast<uint32_t>(msg.size());
  script.append(reinterpret_cast<const char*>(&n), 4);
  script.append(reinterpret_cast<const char*>(msg.data()), msg.size());
}

}  // namespace vlchnltest

// The journal the test components write (see testitf.h).
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vlplatform/namedobj.h"

namespace vltest {

inline int HostStartedState() {
  auto ev = vl::NamedEvent::Open(u"Global\\{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}", vl::NamedAccess::Wait);
  return ev && ev->IsSignalled() ? 1 : 0;
}

inline void Journal(const std::string& who, const std::string& what) {
  const char* path = getenv("VL_TEST_JOURNAL");
  if (!path || !*path) return;
  std::string line = who + " " + what + " event=" + std::to_string(HostStartedState()) + "\n";
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

inline bool FailRequested(const char* var, const std::string& value) {
  const char* v = getenv(var);
  return v && value == v;
}

}  // namespace vltest

// A program that records how it was started: uid, gid, groups, working folder,
// arguments, a few environment variables and its open descriptors, into
// $VL_TEST_RECORD_DIR/<pid>.rec (written whole, then renamed). Plain libc, so it runs
// staged for another uid. Built as vltest_recorder and as the card-engine stand-in.
#include <dirent.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  const char* dir = getenv("VL_TEST_RECORD_DIR");
  if (!dir) return 3;
  std::string out;
  out += "uid=" + std::to_string(getuid()) + "\n";
  out += "gid=" + std::to_string(getgid()) + "\n";
  gid_t groups[256];
  int n = getgroups(256, groups);
  out += "groups=";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(groups[i]);
  out += "\n";
  char cwd[4096];
  out += std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  out += "argc=" + std::to_string(argc) + "\n";
  out += std::string("argv0=") + (argc > 0 ? argv[0] : "") + "\n";
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "VL_SESSION_ID", "VL_ROOT", "XDG_RUNTIME_DIR"}) {
    const char* v = getenv(name);
    out += std::string(name) + "=" + (v ? v : "<unset>") + "\n";
  }
  out += "fds=";
  if (DIR* d = opendir("/proc/self/fd")) {
    bool first = true;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d)) continue;
      out += (first ? "" : ",") + std::string(e->d_name);
      first = false;
    }
    closedir(d);
  }
  out += "\n";
  char target[4096];
  ssize_t len = readlink("/proc/self/fd/0", target, sizeof target - 1);
  out += std::string("stdin=") + (len > 0 ? std::string(target, static_cast<size_t>(len)) : "?") + "\n";
  std::string path = std::string(dir) + "/" + std::to_string(getpid());
  FILE* f = fopen((path + ".tmp").c_str(), "w");
  if (!f) return 4;
  fputs(out.c_str(), f);
  fclose(f);
  return rename((path + ".tmp").c_str(), (path + ".rec").c_str()) == 0 ? 0 : 5;
}

// Paths in the build and source trees, resolved when the program runs.
//
// The build gives tests and their helpers the programs, modules and files they use as
// compile definitions (VL_CLIENT_PEER, VL_MATCHER_MODULE, ...). Those name a path relative to
// the build tree or the source tree, VL_BUILD_PATH("tests/vlclient_peer") or
// VL_SOURCE_PATH("scripts/road-config.reg"), so that no object depends on where the trees
// lie and a compiler cache serves a checkout at another path (cmake/VlBuild.cmake,
// vl_relocate_test_paths, writes them).
//
// The build tree is $VL_BUILD_DIR (CTest sets it for every test), else the nearest folder
// above the running program that holds CMakeCache.txt; the source tree is the one that
// cache names. Header-only, so that modules and helper programs use it without a library.
#pragma once
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace vltest_paths {

inline bool HasCache(const std::string& dir) { return access((dir + "/CMakeCache.txt").c_str(), R_OK) == 0; }

inline const std::string& BuildRoot() {
  static const std::string root = [] {
    const char* env = getenv("VL_BUILD_DIR");
    if (env && *env) return std::string(env);
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, size_t(n)) : std::string();
    for (size_t cut; (cut = dir.rfind('/')) != std::string::npos && cut > 0;) {
      dir.resize(cut);
      if (HasCache(dir)) return dir;
    }
    fprintf(stderr, "build paths: no VL_BUILD_DIR and no CMakeCache.txt above the program\n");
    return std::string(".");
  }();
  return root;
}

inline const std::string& SourceRoot() {
  static const std::string root = [] {
    std::ifstream cache(BuildRoot() + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
      if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
    fprintf(stderr, "build paths: %s/CMakeCache.txt names no source tree\n", BuildRoot().c_str());
    return std::string(".");
  }();
  return root;
}

// The absolute path of `rel` below `root`, with the lifetime of the program.
inline const char* Under(const std::string& root, const char* rel) {
  static std::mutex lock;
  static std::map<std::string, std::string> paths;
  std::string full = *rel ? root + "/" + rel : root;
  std::lock_guard<std::mutex> hold(lock);
  return paths.try_emplace(full, full).first->second.c_str();
}

}  // namespace vltest_paths

#define VL_BUILD_PATH(rel) (::vltest_paths::Under(::vltest_paths::BuildRoot(), rel))
#define VL_SOURCE_PATH(rel) (::vltest_paths::Under(::vltest_paths::SourceRoot(), rel))

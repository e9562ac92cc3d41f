// Commands to the simulated sensor library loaded in this process (its control entry),
// and its call history.
#pragma once
#include <dlfcn.h>

#include <sstream>
#include <string>
#include <vector>

#include "vltfm/tfm.h"

namespace upektest {

// The folder of the simulated sensor library.
inline std::string TfmFolder() {
  const std::string f = VL_TFM_LIBRARY;
  return f.substr(0, f.rfind('/'));
}

// One command to the library loaded in this process.
inline std::string Tfm(const std::string& command) {
  void* h = dlopen((TfmFolder() + "/libtfm.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return "<not loaded>";
  auto fn = reinterpret_cast<PFN_vltfm_control>(dlsym(h, "vltfm_control"));
  char reply[16384] = "<no control>";
  if (fn) fn(command.c_str(), reply, sizeof reply);
  dlclose(h);
  return reply;
}
inline std::vector<std::string> History() {
  std::string h = Tfm("history");
  std::vector<std::string> out;
  if (h.rfind("OK ", 0) != 0) return out;
  std::stringstream ss(h.substr(3));
  for (std::string e; std::getline(ss, e, ';');) out.push_back(e);
  return out;
}
inline size_t Calls(const std::string& entry) {
  size_t n = 0;
  for (const std::string& e : History())
    if (e == entry || e.rfind(entry + " ", 0) == 0) ++n;
  return n;
}
inline bool Called(const std::string& prefix) {
  for (const std::string& e : History())
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace upektest

#include "vlcommon/module.h"

#include "vlplatform/paths.h"

namespace vlcore {

namespace {
char g_anchor;
}

const void* ModuleAnchor() { return &g_anchor; }

std::string ModulePath() { return vl::paths::ModulePathOf(&g_anchor); }

std::string ModuleBaseName() {
  std::string p = ModulePath();
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  if (name.rfind("lib", 0) == 0 && name.size() > 3) name = name.substr(3);
  return name;
}

}  // namespace vlcore

// A private VL_ROOT for a bench: a fresh folder /tmp/<prefix>.XXXXXX set as
// VL_ROOT, removed again by Renew (which makes the next one) and on
// destruction.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace vlbench {

class BenchRoot {
public:
  explicit BenchRoot(std::string prefix) : prefix_(std::move(prefix)) {
    Renew();
  }
  ~BenchRoot() { Remove(); }
  BenchRoot(const BenchRoot &) = delete;
  BenchRoot &operator=(const BenchRoot &) = delete;

  // False (VL_ROOT unchanged, Path() empty) when no folder could be made.
  bool Renew() {
    Remove();
    std::string tmpl = "/tmp/" + prefix_ + ".XXXXXX";
    if (!mkdtemp(tmpl.data()))
      return false;
    path_ = std::move(tmpl);
    setenv("VL_ROOT", path_.c_str(), 1);
    return true;
  }
  bool Ok() const { return !path_.empty(); }
  const std::string &Path() const { return path_; }

private:
  void Remove() {
    if (path_.empty())
      return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }

  std::string prefix_;
  std::string path_;
};

} // namespace vlbench

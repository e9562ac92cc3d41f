// The verification's security level reaches the engine's matcher only when it changes:
// the host's engine over the spy matching library, which records MC_setSecurityLevel.
#include <dlfcn.h>

#include <cstdlib>

#include "fingeropstest.h"
#include "vlfingerops/src/authenticateop.h"
#include "vlmatcher/tests/spies/spy.h"

namespace fotest {
namespace {

// Checks that CVLTemplatesCompare passes the FalseAcceptRate policy on to the matcher only when
// the level changes. Spy opens the spy matching library from VL_MODULE_DIR and returns its
// recorder, or a static empty one when the library or its symbol is missing. The test steps
// through policy values and checks SetSecurityLevel's result, the stored level and any new entries
// the spy recorded.
vlspy::MatchSpy& Spy() {
  const char* dir = std::getenv("VL_MODULE_DIR");
  const std::string path = std::string(dir ? dir : "") + "/libvlmatchx.so";
  void* h = dlopen(path.c_str(), RTLD_NOW);
  EXPECT_NE(h, nullptr) << dlerror();
  auto get = h ? reinterpret_cast<vlspy::MatchSpy* (*)()>(dlsym(h, "vlspy_matchx")) : nullptr;
  static vlspy::MatchSpy none;
  return get ? *get() : none;
}

using LevelTest = FingerOpsTest;

TEST_F(LevelTest, FalseAcceptRateReachesTheMatcherOnlyWhenItChanges) {
  vlfingerops::CVLTemplatesCompare compare;
  ASSERT_EQ(compare.EnsureMatcher(), S_OK);
  // A second call finds that the matcher has already been made.
  ASSERT_EQ(compare.EnsureMatcher(), S_FALSE);
  vlspy::MatchSpy& spy = Spy();
  // Cleared after the matcher is made, so only the calls made by the steps below are counted.
  spy.Reset();
  const struct {
    const char* what;
    bool set;
    DWORD rate;
    HRESULT expected;
    LONG level;
    double fap;  // what every context receives; 0: no call
  } steps[] = {
      {"missing", false, 0, S_FALSE, 100000, 0},
      {"0", true, 0, S_FALSE, 100000, 0},
      {"500", true, 500, S_OK, 1000, 0.1},
      {"500 again", true, 500, S_FALSE, 1000, 0},
      {"2000", true, 2000, S_OK, 2000, 0.05},
      {"negative", true, static_cast<DWORD>(-7), S_OK, 1000, 0.1},
      {"0 again", true, 0, S_OK, 100000, 0.001},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.set) SetPolicy(u"FalseAcceptRate", s.rate);
    const size_t before = spy.levels.size();
    EXPECT_EQ(compare.SetSecurityLevel(), s.expected);
    EXPECT_EQ(compare.Level(), s.level);
    if (s.fap == 0) {
      EXPECT_EQ(spy.levels.size(), before);
    } else {
      ASSERT_GT(spy.levels.size(), before);
      // Every entry recorded since the step started must carry the step's value.
      for (size_t i = before; i < spy.levels.size(); ++i) EXPECT_DOUBLE_EQ(spy.levels[i].second, s.fap);
    }
  }
}

}  // namespace
}  // namespace fotest

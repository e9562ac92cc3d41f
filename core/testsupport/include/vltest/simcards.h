// Client of the simulated card providers' control socket in another process (see
// core/cardstokens/vlcardsvc/tests/simcards/simcards.h): one JSON command out, one JSON
// answer back, as text.
//
//   vltest::SimCardsRemote sim(enginePid);
//   sim.Do(R"({"op":"history"})")   the answer, "" after the time-out or when none came
#pragma once
#include <sys/types.h>

#include <string>

namespace vltest {

class SimCardsRemote {
 public:
  explicit SimCardsRemote(pid_t pid);
  ~SimCardsRemote();
  SimCardsRemote(const SimCardsRemote&) = delete;
  SimCardsRemote& operator=(const SimCardsRemote&) = delete;
  // The module's socket exists (its reader provider has been initialised).
  bool Ready() const;
  // json: an object without its closing brace added by Do ("reply" goes in).
  std::string Do(const std::string& json, int ms = 30000);

 private:
  std::string control_, reply_;
  int fd_ = -1;
};

}  // namespace vltest

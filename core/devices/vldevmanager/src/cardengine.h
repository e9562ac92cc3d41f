// CVLCardEngine: the card engine's starts, vlcardsvc in every interactive session, once
// as the system account placed in the session and, where a user is logged on, once as
// that user. Nothing is kept; the engine itself ends at once when its instance already
// runs. Plug and play starts it when its session notifications begin and on session
// changes; it has no lock, as it keeps no state.
#pragma once
#include <string>

#include "muxtimings.h"

// Where the card engine is started from, and the one operating-system rule of its start.
struct CVLCardEngineSettings {
  std::string folder;       // empty: the folder of the running executable
  bool windowsXp = false;   // the XP rule (every session, system instance only); never on Linux
};

namespace vldev {

class CVLCardEngine {
 public:
  explicit CVLCardEngine(const CVLMultiplexorTimings& timings) : m_timings(timings) {}

  // Process-wide, read when used.
  static CVLCardEngineSettings& Settings();
  // The card engine program: "vlcardsvc" in Settings().folder.
  static std::string Path();

  // Every interactive session.
  void Start();
  void StartAsSystem(ULONG session);
  void StartAsUser(ULONG session);

 private:
  const CVLMultiplexorTimings& m_timings;
};

}  // namespace vldev

// The multiplexor's launcher starts the real card engine: the system engine of a session
// and, as root, the session user's (uid 65534) in the folder the launcher made for it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "vldevmanager/src/cardengine.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/namedobj.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/text.h"
#include "vltest/buildpath.h"
#include "vltest/peer.h"
#include "vltest/root.h"
#include "vltest/wait.h"

namespace {

class CardEngineLaunch : public vltest::RootTest {};

// Opens the file and tries a non-blocking shared flock; the attempt fails only while another
// process holds a conflicting exclusive lock, so failure means the engine still runs. A missing
// file counts as not locked, and closing the descriptor drops any lock taken here.
bool Locked(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);
  return held;
}

TEST_F(CardEngineLaunch, StartsTheSystemAndTheUserEngineOfASession) {
  const bool asRoot = geteuid() == 0;
  // Without root no second uid is available, so the session belongs to the test's own uid.
  const uid_t user = asRoot ? vltest::kNobody : geteuid();
  {
    // The server must be registered before the launcher can start it, and the registering run has
    // to exit with 0 within 30 seconds.
    vltest::PeerProcess reg(VL_CARDSVC, {"/RegServer"});
    ASSERT_EQ(reg.Wait(30000), 0);
  }
  vl::session::SessionInfo s;
  s.id = 8;
  s.console = true;
  s.connected = true;
  s.active = true;
  s.uid = user;
  s.user = asRoot ? "nobody" : "user";
  s.name = "Console";
  // Session 8 is written to the session table so that the launcher finds a console session and its
  // user to start engines for.
  ASSERT_EQ(vl::session::WriteSessionTable({s}), ERROR_SUCCESS);
  vltest::StagedProgram staged(VL_CARDSVC);
  ASSERT_TRUE(staged.Ok());
  // Settings() is shared static state; it points the launcher at the staged copy here and must be
  // cleared again at the end.
  vldev::CVLCardEngine::Settings().folder = staged.Dir();
  CVLMultiplexorTimings timings;
  vldev::CVLCardEngine launcher(timings);
  launcher.StartAsSystem(8);
  const std::string rpc = vl::paths::RunDir() + "/rpc";
  const std::string sysLock = rpc + "/vlcardsvcSystem8_Mutex.lock";
  // Named objects are looked up per session, so this process switches to session 8 and drops its
  // cached session before opening the start events.
  setenv("VL_SESSION_ID", "8", 1);
  vltest::ResetProcessCaches();
  auto started = [](const char16_t* name) {
    return vltest::WaitFor([&] {
      auto ev = vl::NamedEvent::Open(name, vl::NamedAccess::Wait);
      return ev && ev->IsSignalled();
    });
  };
  ASSERT_TRUE(started(u"vlcardsvcSystem8_StartEvent"));
  EXPECT_TRUE(Locked(sysLock));
  std::string userLock;
  if (asRoot) {
    launcher.StartAsUser(8);
    ASSERT_TRUE(started(u"vlcardsvcUser8_StartEvent"));
    // As root the launcher must have made the user's folder owned by uid 65534 with mode 0755.
    struct stat st {};
    ASSERT_EQ(stat((rpc + "/u65534").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, vltest::kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    userLock = rpc + "/u65534/vlcardsvcUser8_Mutex.lock";
    EXPECT_TRUE(Locked(userLock));
  } else {
    std::cout << "[ NOTE ] not root: no user engine beside the system one\n";
  }
  auto stop = vl::NamedEvent::Open(u"Global\\vlcardsvcSTOP", vl::NamedAccess::Modify);
  ASSERT_TRUE(stop);
  ASSERT_TRUE(stop->Set());
  // Both engines must let go of their instance locks after the stop event; userLock stays empty
  // without root, so only the system lock is checked then.
  EXPECT_TRUE(vltest::WaitFor([&] { return !Locked(sysLock) && (userLock.empty() || !Locked(userLock)); }));
  vldev::CVLCardEngine::Settings().folder.clear();
}

}  // namespace

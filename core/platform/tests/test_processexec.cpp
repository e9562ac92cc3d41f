// A process replaced by another program: the arguments arrive unchanged, PATH is searched,
// and a failure comes back to the caller.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vlplatform/process.h"

namespace {

TEST(ReplaceProcessTest, RunsTheProgramInThisProcessWithItsArguments) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit 0 only when $0 and $1 came through as given (a blank kept within one).
    vl::process::ReplaceProcess("sh", {"sh", "-c", "[ \"$0\" = zero ] && [ \"$1\" = 'a b' ] && exit 7", "zero", "a b"});
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(ReplaceProcessTest, AProgramThatCannotRunReturnsItsError) {
  EXPECT_EQ(vl::process::ReplaceProcess("/nonexistent/program", {"program"}), ENOENT);
  EXPECT_EQ(vl::process::ReplaceProcess("vl-no-such-program-in-path", {"x"}), ENOENT);
  EXPECT_EQ(vl::process::ReplaceProcess("/", {"/"}), EACCES);
}

}  // namespace

// Virtual test devices are refused unless their socket lies in a 0700 folder of this uid
// inside a private root. Each case runs in a child process, whose library starts afresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vlplatform/text.h"
#include "vltest/root.h"
#include "vlwinbio/src/winbioapi.h"

namespace {

// The number of virtual image units a fresh process sees with FP_VIRTUAL_IMAGE = socket.
int VirtualUnitsSeen(const std::string& socket, bool privateRoot) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!privateRoot) unsetenv("VL_ROOT");
    setenv("FP_VIRTUAL_IMAGE", socket.c_str(), 1);
    vlwbf::SetWinBioLibrary(VL_WINBIO_LIB);
    WINBIO_UNIT_SCHEMA* units = nullptr;
    size_t count = 0;
    if (FAILED(vlwbf::EnumBiometricUnits(WINBIO_TYPE_FINGERPRINT, &units, &count))) _exit(100);
    int seen = 0;
    for (size_t i = 0; i < count; ++i) seen += vl::U8(units[i].Manufacturer) == "virtual_image";
    _exit(seen);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Planting : public vltest::RootTest {
 protected:
  std::string Folder(const char* name, mode_t mode) {
    std::string dir = root_ + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    return dir;
  }
};

TEST_F(Planting, OnlyAPrivateFolderOfOurOwnInAPrivateRoot) {
  EXPECT_EQ(VirtualUnitsSeen(Folder("ours", 0700) + "/image", true), 1);
  EXPECT_EQ(VirtualUnitsSeen(Folder("open", 0755) + "/image", true), 0);
  EXPECT_EQ(VirtualUnitsSeen(Folder("outside", 0700) + "/image", false), 0);
  EXPECT_EQ(VirtualUnitsSeen("relative/image", true), 0);
}

TEST_F(Planting, FolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string dir = Folder("theirs", 0700);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(VirtualUnitsSeen(dir + "/image", true), 0);
}

}  // namespace

// Virtual test devices are refused, and the refusal traced, unless their socket lies in a
// 0700 folder of this uid inside a private root. Each case runs in a child process, whose
// library starts afresh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <dirent.h>

#include "vlcommon/trc3reader.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"
#include "vlwinbio/src/winbioapi.h"

namespace {

// The trace texts the library wrote in the child, the files then removed.
std::vector<std::string> LibraryTraces() {
  std::vector<std::string> texts;
  vl::RegResetCache();  // the child wrote the trace key
  const std::string dir = vl::paths::LogDir();
  VLTraceNS::TraceKey key;
  if (FAILED(VLTraceNS::LoadTraceKey(key))) return texts;
  DIR* d = opendir(dir.c_str());
  if (!d) return texts;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.find(".vlwinbio.") == std::string::npos) continue;
    VLTraceNS::Trc3File f;
    VLTraceNS::ReadTrc3File(dir + "/" + name, key, f);
    for (const auto& r : f.records) texts.push_back(r.text);
    unlink((dir + "/" + name).c_str());
  }
  closedir(d);
  return texts;
}

bool Traced(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& t : texts)
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// The number of virtual image units a fresh process sees with FP_VIRTUAL_IMAGE = socket.
int VirtualUnitsSeen(const std::string& socket, bool privateRoot) {
  LibraryTraces();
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
  void SetUp() override {
    RootTest::SetUp();
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, k),
              ERROR_SUCCESS);
    k.SetDword(u"DoTrace", 1);
    k.SetString(u"TracePath", vl::W(vl::paths::LogDir()));
  }
  std::string Folder(const char* name, mode_t mode) {
    std::string dir = root_ + "/" + name;
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(chmod(dir.c_str(), mode), 0);
    return dir;
  }
};

TEST_F(Planting, OnlyAPrivateFolderOfOurOwnInAPrivateRoot) {
  EXPECT_EQ(VirtualUnitsSeen(Folder("ours", 0700) + "/image", true), 1);
  EXPECT_TRUE(Traced(LibraryTraces(), "virtual device FP_VIRTUAL_IMAGE at "));
  EXPECT_EQ(VirtualUnitsSeen(Folder("open", 0755) + "/image", true), 0);
  EXPECT_TRUE(Traced(LibraryTraces(), "FP_VIRTUAL_IMAGE refused (folder mode is not 0700)"));
  // Outside a private root the library traces where the system's settings say: the count
  // tells the refusal.
  EXPECT_EQ(VirtualUnitsSeen(Folder("outside", 0700) + "/image", false), 0);
  EXPECT_EQ(VirtualUnitsSeen("relative/image", true), 0);
  EXPECT_TRUE(Traced(LibraryTraces(), "FP_VIRTUAL_IMAGE refused (not an absolute path)"));
}

TEST_F(Planting, FolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  std::string dir = Folder("theirs", 0700);
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  EXPECT_EQ(VirtualUnitsSeen(dir + "/image", true), 0);
  EXPECT_TRUE(Traced(LibraryTraces(), "FP_VIRTUAL_IMAGE refused (folder of another user)"));
}

}  // namespace

// Two modules in one process: each keeps its own trace client and writes its own trace
// file; both append to the one process log under the shared log mutex.
#include <dlfcn.h>

#include "trace_fixture.h"

using namespace VLTraceNS;

namespace {

struct Peer {
  void* handle = nullptr;
  void (*reset)() = nullptr;
  void (*run)(const char*) = nullptr;
  bool (*fileName)(char*, size_t) = nullptr;
  void (*release)() = nullptr;

  bool Load() {
    const char* dir = std::getenv("VL_MODULE_DIR");
    std::string path = std::string(dir ? dir : ".") + "/libvltracepeer.so";
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    reset = reinterpret_cast<void (*)()>(dlsym(handle, "VlTracePeerReset"));
    run = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "VlTracePeerRun"));
    fileName = reinterpret_cast<bool (*)(char*, size_t)>(dlsym(handle, "VlTracePeerFileName"));
    release = reinterpret_cast<void (*)()>(dlsym(handle, "VlTracePeerRelease"));
    return reset && run && fileName && release;
  }
  ~Peer() {
    if (handle) dlclose(handle);
  }
};

}  // namespace

using TraceModules = TraceFixture;

TEST_F(TraceModules, TwoModulesWriteTwoTraceFilesAndOneLog) {
  Peer peer;
  ASSERT_TRUE(peer.Load()) << dlerror();
  peer.reset();
  TraceOn();
  SetDword(u"DoLog", 1);
  {
    VL_TRACE_SCOPE("Main::Run");
    _vlScope.Log(0, "main %s", "first");
    peer.run("from peer");
    _vlScope.Log(0, "main %s", "last");
  }
  peer.release();
  ReleaseOutputs();

  std::string mine;
  ASSERT_TRUE(GetTraceFileName(mine));
  char buf[512];
  ASSERT_TRUE(peer.fileName(buf, sizeof buf));
  std::string theirs = buf;
  EXPECT_EQ(mine, traceDir_ + "/test_trace_modules.test_trace_modules.x64.0.trc3");
  EXPECT_EQ(theirs, traceDir_ + "/test_trace_modules.vltracepeer.so.x64.0.trc3");

  TraceKey key;
  ASSERT_EQ(LoadTraceKey(key), S_OK);
  Trc3File a, b;
  ASSERT_EQ(ReadTrc3File(mine, key, a), S_OK);
  ASSERT_EQ(ReadTrc3File(theirs, key, b), S_OK);
  EXPECT_EQ(a.header[2], "File location: " + vl::paths::ExecutablePath());
  EXPECT_EQ(b.header[2], "File location: " + std::string(std::getenv("VL_MODULE_DIR")) + "/libvltracepeer.so");
  EXPECT_EQ(Texts(a), (std::vector<std::string>{">:Main::Run", "<:"}));
  EXPECT_EQ(Texts(b), (std::vector<std::string>{">:Peer::Run", "U:from peer", "<:"}));
  // Each module writes its own first date record: their last-written times are separate.
  EXPECT_EQ(a.records.front().kind, 't');
  EXPECT_EQ(b.records.front().kind, 't');

  std::string log = ReadAll(traceDir_ + "/test_trace_modules." + std::to_string(getpid()) + ".log");
  std::u16string text;
  for (size_t i = 2; i + 1 < log.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(log[i]) | static_cast<uint8_t>(log[i + 1]) << 8));
  std::string lines = vl::Utf16ToUtf8(text);
  size_t p1 = lines.find("main first"), p2 = lines.find("peer from peer"), p3 = lines.find("main last");
  ASSERT_NE(p1, std::string::npos) << lines;
  ASSERT_NE(p2, std::string::npos) << lines;
  ASSERT_NE(p3, std::string::npos) << lines;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  EXPECT_EQ(log.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(log.find("\xFF\xFE", 2), std::string::npos);  // one mark only
  peer.reset();
}

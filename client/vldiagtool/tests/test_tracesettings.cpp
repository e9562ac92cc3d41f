// The trace settings: reading the Tracing key, writing it in one batch, the trace folder
// and the autostart entry.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "vlcommon/trace.h"
#include "vldiagtool/src/tracesettings.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/fault.h"
#include "vltest/files.h"
#include "vltest/peer.h"
#include "vltest/root.h"

namespace fs = std::filesystem;
using namespace vldiag;

namespace {

// Runs in a child process started with --child write; the HRESULT of WriteTraceSettings is printed
// as 8 hex digits for the parent to compare, and any other mode exits with 2.
int ChildMain(const std::string& mode) {
  if (mode == "write") {
    TraceSettings s = ReadTraceSettings();
    s.tracingOn = true;
    std::printf("hr=%08X\n", static_cast<unsigned>(WriteTraceSettings(s)));
    return 0;
  }
  return 2;
}

// Little-endian bytes, so 0x01020304 becomes 04 03 02 01.
std::vector<uint8_t> Dword(DWORD v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// UTF-16LE bytes with an optional two-byte terminator; terminate false builds an unterminated
// REG_SZ.
std::vector<uint8_t> Wide(const std::u16string& s, bool terminate = true) {
  std::vector<uint8_t> b;
  for (char16_t c : s) b.insert(b.end(), {uint8_t(c), uint8_t(c >> 8)});
  if (terminate) b.insert(b.end(), {0, 0});
  return b;
}

// One raw registry value, so rows can store any type and byte layout, including malformed ones.
struct Value {
  std::u16string name;
  DWORD type;
  std::vector<uint8_t> data;
};

class TraceSettingsTest : public vltest::RootTest {
 protected:
  void Put(const std::vector<Value>& values) {
    vl::RegKey k;
    ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
    for (const Value& v : values) ASSERT_EQ(k.SetValue(v.name, v.type, v.data.data(), v.data.size()), ERROR_SUCCESS);
  }
  // The result of RegGetDword is ignored, so a missing or unreadable value shows as the 0xDEAD
  // sentinel.
  DWORD Get(const std::u16string& name) {
    DWORD v = 0xDEAD;
    vl::RegGetDword(vl::HKEY_LOCAL_MACHINE, kTracingKey, name, v);
    return v;
  }
  // The file that holds the machine hive, compared byte for byte to show that a failed write
  // changed nothing.
  std::string Hive() { return vl::paths::StateDir() + "/registry/machine.reg"; }
};

TEST_F(TraceSettingsTest, ReadsValuesAndFallsBack) {
  const std::u16string def = DefaultTraceFolder();
  // ZephTrace 1 with every module at its own mask turns single-sign-on traces on.
  std::vector<Value> zephOn = {{u"ZephTrace", vl::REG_DWORD, Dword(1)}};
  for (const ZephModule& m : kZephModules) zephOn.push_back({m.name, vl::REG_DWORD, Dword(m.mask)});
  std::vector<Value> zephOneZero = zephOn;
  // Entry 3 is a module value, since entry 0 is ZephTrace; zeroing any one module turns the traces
  // off.
  zephOneZero[3].data = Dword(0);
  // 261 characters is one over the 260 limit that the TracePath row tests.
  std::u16string longPath(261, u'a');
  struct Row {
    const char* what;
    std::vector<Value> values;
    bool tracing, zeph, newFile;
    uint32_t verbosity;
    std::u16string folder;
  };
  // Defaults when a value is missing or unusable: tracing off, single-sign-on traces off, a new
  // file each time, verbosity 4 and the default folder.
  std::vector<Row> rows = {
      {"no key", {}, false, false, true, 4, def},
      {"DoTrace 1, Verbosity 0xFFFFFFFF",
       {{u"DoTrace", vl::REG_DWORD, Dword(1)}, {u"Verbosity", vl::REG_DWORD, Dword(0xFFFFFFFF)}},
       true, false, true, 0xFFFFFFFF, def},
      {"DoTrace 2 is not on, NewFileAlways 0",
       {{u"DoTrace", vl::REG_DWORD, Dword(2)}, {u"NewFileAlways", vl::REG_DWORD, Dword(0)}},
       false, false, false, 4, def},
      {"values of the wrong type count as absent",
       {{u"DoTrace", vl::REG_SZ, Wide(u"1")}, {u"NewFileAlways", vl::REG_BINARY, {0, 0, 0, 0}},
        {u"Verbosity", vl::REG_QWORD, {7, 0, 0, 0, 0, 0, 0, 0}}},
       false, false, true, 4, def},
      {"single-sign-on traces on", zephOn, false, true, true, 4, def},
      {"a module value 0 turns them off", zephOneZero, false, false, true, 4, def},
      {"REG_EXPAND_SZ kept literally", {{u"TracePath", vl::REG_EXPAND_SZ, Wide(u"%VAR%/Tracing")}}, false, false,
       true, 4, u"%VAR%/Tracing"},
      {"odd-length TracePath", {{u"TracePath", vl::REG_SZ, {'/', 0, 'x', 0, 0, 0, 0}}}, false, false, true, 4, def},
      {"unterminated TracePath", {{u"TracePath", vl::REG_SZ, Wide(u"/x/y", false)}}, false, false, true, 4, def},
      {"TracePath over 260 characters", {{u"TracePath", vl::REG_SZ, Wide(longPath)}}, false, false, true, 4, def},
      {"empty TracePath", {{u"TracePath", vl::REG_SZ, {}}}, false, false, true, 4, def},
      {"TracePath as DWORD", {{u"TracePath", vl::REG_DWORD, Dword(5)}}, false, false, true, 4, def},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vl::RegKey k;
    // The whole Tracing key is deleted before each row, so values from one row never reach the
    // next.
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", vl::KEY_ALL_ACCESS, k) == ERROR_SUCCESS)
      k.DeleteTree(u"Tracing");
    if (!r.values.empty()) Put(r.values);
    TraceSettings s = ReadTraceSettings();
    EXPECT_EQ(s.tracingOn, r.tracing);
    EXPECT_EQ(s.zephTraces, r.zeph);
    EXPECT_EQ(s.newFileAlways, r.newFile);
    EXPECT_EQ(s.verbosity, r.verbosity);
    // traceToFile is true for every row, and both paths always get the same folder.
    EXPECT_TRUE(s.traceToFile);
    EXPECT_EQ(vl::U8(s.tracePath32), vl::U8(r.folder));
    EXPECT_EQ(s.tracePath64, s.tracePath32);
  }
  EXPECT_EQ(vl::U8(def), vl::paths::LogDir() + "/Tracing");
}

TEST_F(TraceSettingsTest, WriteRoundTrip) {
  TraceSettings s;
  s.tracingOn = true;
  s.zephTraces = true;
  s.newFileAlways = false;
  s.verbosity = 7;
  s.tracePath32 = s.tracePath64 = u"/srv/trace dir";
  ASSERT_EQ(WriteTraceSettings(s), S_OK);
  TraceSettings r = ReadTraceSettings();
  EXPECT_TRUE(r.tracingOn && r.zephTraces && !r.newFileAlways);
  EXPECT_EQ(r.verbosity, 7u);
  EXPECT_EQ(r.tracePath32, u"/srv/trace dir");
  // DeleteAtEnd and TraceToFile are written as 1 even though the settings have no such fields.
  EXPECT_EQ(Get(u"DeleteAtEnd"), 1u);
  EXPECT_EQ(Get(u"TraceToFile"), 1u);
  for (const ZephModule& m : kZephModules) EXPECT_EQ(Get(m.name), m.mask);
  // Off again: every module value 0.
  s.zephTraces = s.tracingOn = false;
  ASSERT_EQ(WriteTraceSettings(s), S_OK);
  EXPECT_EQ(Get(u"DoTrace"), 0u);
  EXPECT_EQ(Get(u"ZephTrace"), 0u);
  for (const ZephModule& m : kZephModules) EXPECT_EQ(Get(m.name), 0u);
}

TEST_F(TraceSettingsTest, FailedWriteLeavesTheHiveAsItWas) {
  TraceSettings s;
  s.tracingOn = true;
  s.verbosity = 9;
  s.tracePath32 = s.tracePath64 = u"/x";
  using vltest::fault::Call;
  int failures = 0;
  // For each call kind, fail its nth call with EIO, raising n until the fault no longer fires,
  // which means every call of that kind has been tried; 50 bounds the loop.
  for (Call c : {Call::Open, Call::Write, Call::Fsync, Call::Rename}) {
    for (unsigned n = 1;; ++n) {
      ASSERT_LT(n, 50u) << vltest::fault::Name(c);
      vl::RegKey k;
      if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", vl::KEY_ALL_ACCESS, k) == ERROR_SUCCESS)
        k.DeleteTree(u"Tracing");
      Put({{u"DoTrace", vl::REG_DWORD, Dword(0)}, {u"Verbosity", vl::REG_DWORD, Dword(2)}});
      const std::string before = vltest::ReadFile(Hive());
      const auto files = vltest::ListDir(vl::paths::StateDir() + "/registry");
      HRESULT hr;
      bool fired;
      {
        vltest::fault::Scope f(c, n, EIO);
        hr = WriteTraceSettings(s);
        fired = vltest::fault::Fired();
      }
      std::string what = std::string(vltest::fault::Name(c)) + "#" + std::to_string(n);
      // The cache is reset so Get reads the hive from disk, not values held from before the write.
      vl::RegResetCache();
      // A write that succeeded despite the fault, or ran with no fault firing, must have stored
      // every value.
      if (!fired || hr == S_OK) {
        // Every value written.
        EXPECT_EQ(Get(u"Verbosity"), 9u) << what;
        EXPECT_EQ(Get(u"DeleteAtEnd"), 1u) << what;
        if (!fired) break;
        continue;
      }
      ++failures;
      // A failed write leaves the hive bytes, the registry folder's file list and the old values
      // unchanged, and adds no DeleteAtEnd.
      EXPECT_EQ(vltest::ReadFile(Hive()), before) << what;
      EXPECT_EQ(vltest::ListDir(vl::paths::StateDir() + "/registry"), files) << what;
      EXPECT_EQ(Get(u"Verbosity"), 2u) << what;
      EXPECT_EQ(Get(u"DeleteAtEnd"), 0xDEADu) << what;
    }
  }
  EXPECT_GT(failures, 3);
}

TEST_F(TraceSettingsTest, AnotherUserGetsTheAccessError) {
  Put({{u"DoTrace", vl::REG_DWORD, Dword(0)}});
  const std::string before = vltest::ReadFile(Hive());
  // The child runs this binary as nobody, which cannot write the machine hive.
  vltest::PeerProcess p(vl::paths::ExecutablePath(), {"--child", "write"},
                        vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody));
  vltest::PeerResult r = p.Communicate("", 60000);
  ASSERT_EQ(r.rc, 0) << r.err;
  // 80070005 is the access-denied HRESULT, and the hive file stays as it was.
  EXPECT_EQ(r.out, "hr=80070005\n");
  EXPECT_EQ(vltest::ReadFile(Hive()), before);
}

TEST_F(TraceSettingsTest, CreatesTheTraceFolderTheTraceClientWrites) {
  fs::create_directories(root_ + "/a");
  struct Case {
    const char* group;
    int mode;
    long gid;
  };
  for (const Case& c : {Case{nullptr, 0700, -1}, Case{"nogroup", 0750, 65534}}) {
    SCOPED_TRACE(c.group ? c.group : "no group");
    std::string leaf = root_ + "/a/" + (c.group ? "g" : "p") + "/b/Tracing";
    if (c.group) Put({{u"TraceGroup", vl::REG_SZ, Wide(vl::W(c.group))}});
    // A restrictive umask during creation shows that the modes are set explicitly: 0755 on created
    // parents, 0700 on the leaf, or 0750 with a TraceGroup, whose gid is then that group's (65534
    // for nogroup).
    umask(0077);
    ASSERT_EQ(CreateTraceFolder(vl::W(leaf)), S_OK);
    umask(0022);
    EXPECT_EQ(vltest::ModeOf(fs::path(leaf).parent_path().parent_path()), 0755);
    EXPECT_EQ(vltest::ModeOf(fs::path(leaf).parent_path()), 0755);
    EXPECT_EQ(vltest::ModeOf(leaf), c.mode);
    struct stat st{};
    ASSERT_EQ(stat(leaf.c_str(), &st), 0);
    if (c.gid >= 0) {
      EXPECT_EQ(static_cast<long>(st.st_gid), c.gid);
    }
    EXPECT_TRUE(FolderExists(vl::W(leaf)));
    // An existing folder is taken as it is.
    EXPECT_EQ(CreateTraceFolder(vl::W(leaf)), S_OK);

    TraceSettings s;
    s.tracingOn = true;
    s.tracePath32 = s.tracePath64 = vl::W(leaf);
    // The folder is then used as a real trace path, to show the trace client can write a .trc3
    // into it.
    ASSERT_EQ(WriteTraceSettings(s), S_OK);
    vltest::ResetProcessCaches();
    { VL_TRACE_SCOPE("DiagFolderProbe"); }
    VLTraceNS::ReleaseOutputs();
    bool trace = false;
    for (const std::string& n : vltest::ListDir(leaf)) trace |= n.size() > 5 && n.substr(n.size() - 5) == ".trc3";
    EXPECT_TRUE(trace);
    vltest::ResetProcessCaches();
  }
}

TEST_F(TraceSettingsTest, RefusesFoldersTheTraceClientWouldNot) {
  fs::create_directories(root_ + "/open");
  chmod((root_ + "/open").c_str(), 0777);
  fs::create_directories(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", root_ + "/link");
  vltest::WriteFile(root_ + "/file", "x");
  struct Case {
    std::string path;
    HRESULT hr;
  };
  // An empty or relative path is rejected as an invalid argument; an existing folder writable by
  // everyone is refused with access denied and keeps its mode; a link, a path through a link and a
  // path under a regular file fail, and nothing is created under real.
  for (const Case& c : {Case{"", E_INVALIDARG}, Case{"relative/Tracing", E_INVALIDARG},
                        Case{root_ + "/open", E_ACCESSDENIED}, Case{root_ + "/link", 0},
                        Case{root_ + "/link/Tracing", 0}, Case{root_ + "/file/Tracing", 0}}) {
    SCOPED_TRACE(c.path);
    HRESULT hr = CreateTraceFolder(vl::W(c.path));
    if (c.hr) {
      EXPECT_EQ(hr, c.hr);
    } else {
      EXPECT_TRUE(FAILED(hr));
    }
  }
  EXPECT_FALSE(fs::exists(root_ + "/real/Tracing"));
  EXPECT_EQ(vltest::ModeOf(root_ + "/open"), 0777);
  // FolderExists follows no link.
  EXPECT_TRUE(FolderExists(vl::W(root_ + "/real")));
  EXPECT_FALSE(FolderExists(vl::W(root_ + "/link")));
  EXPECT_FALSE(FolderExists(vl::W(root_ + "/file")));
  EXPECT_FALSE(FolderExists(vl::W(root_ + "/missing")));
  EXPECT_FALSE(FolderExists(u""));
}

TEST_F(TraceSettingsTest, AutostartOnlyForATrustedTool) {
  std::string bin = root_ + "/opt/tool bin";
  fs::create_directories(bin);
  chmod(bin.c_str(), 0755);
  // The space, $ and % test the quoting of the desktop entry's Exec line.
  std::string tool = bin + "/vl$diag%tool";
  ASSERT_TRUE(vltest::WriteFile(tool, "#!/bin/sh\n", 0755));
  ASSERT_EQ(SetAutoStart(tool), S_OK);
  // Exec quotes the path, writes $ as two backslashes and $, and doubles %, followed by the /Auto
  // argument.
  EXPECT_EQ(vltest::ReadFile(AutoStartFile()),
            "[Desktop Entry]\nType=Application\nName=Veltrane Trace Utility\nExec=\"" + bin +
                "/vl\\\\$diag%%tool\" /Auto\nNoDisplay=true\n");
  EXPECT_EQ(AutoStartFile(), root_ + "/etc/xdg/autostart/veltrane-trace-utility.desktop");
  RemoveAutoStart();
  EXPECT_FALSE(fs::exists(AutoStartFile()));
  // A tool or folder that others can replace is not registered.
  for (auto [path, mode] : {std::pair{tool, 0757}, std::pair{bin, 0777}}) {
    chmod(path.c_str(), mode);
    EXPECT_EQ(SetAutoStart(tool), E_ACCESSDENIED) << path;
    EXPECT_FALSE(fs::exists(AutoStartFile()));
    chmod(path.c_str(), 0755);
  }
  EXPECT_EQ(QuotedModulePath(), u"\"" + vl::W(vl::paths::ExecutablePath()) + u"\"");
}

TEST_F(TraceSettingsTest, DeleteTracingKeyKeepsAKeyWithSubkeys) {
  Put({{u"DoTrace", vl::REG_DWORD, Dword(1)}});
  vl::RegKey k, sub;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  ASSERT_EQ(k.CreateSubKey(u"Components", vl::KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  sub.Close();
  // A key that still has a subkey is kept with its values; once the subkey is gone the key itself
  // is deleted.
  DeleteTracingKey();
  EXPECT_EQ(Get(u"DoTrace"), 1u);
  ASSERT_EQ(k.DeleteSubKey(u"Components"), ERROR_SUCCESS);
  k.Close();
  DeleteTracingKey();
  vl::RegKey gone;
  EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kTracingKey, vl::KEY_READ, gone), ERROR_FILE_NOT_FOUND);
}

}  // namespace

int main(int argc, char** argv) {
  // A child started with --child runs ChildMain and exits with its code without running any tests.
  if (argc >= 3 && strcmp(argv[1], "--child") == 0) return ChildMain(argv[2]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

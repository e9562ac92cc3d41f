// Shared parts of the sensor controller tests: a fresh root with tracing on, the library
// folder pointed at the simulated sensor library, its start-up script, commands to the
// library loaded in this process, the authentication table file, a console session 3,
// and a manager made here with a recording sink.
#pragma once
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "controllers/tests/drvtest.h"
#include "tfmcontrol.h"
#include "vldevmanager/tests/opstest.h"
#include "vlsdkdev/tests/sdktest.h"
#include "vlupekdev/src/upekmanager.h"

namespace upektest {

inline const std::u16string kHardwareId = u"usb\\vid_147e&pid_2016&rev_0001";
inline const std::u16string kInstanceId = u"USB\\VID_147E&PID_2016\\1";

// An authentication table entry in the file's form.
inline std::string AuthEntry(uint32_t id, const std::vector<uint8_t>& bytes) {
  std::string e(8, '\0');
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  std::memcpy(e.data(), &id, 4);
  std::memcpy(e.data() + 4, &n, 4);
  return e + std::string(bytes.begin(), bytes.end());
}
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char b[3];
  for (uint8_t v : bytes) std::snprintf(b, sizeof b, "%02x", v), out += b;
  return out;
}

class UpekTest : public vltest::DriverTest {
 protected:
  using Manager = vltest::DirectManager<CUpekPtFPDeviceManager>;

  void SetUp() override {
    DriverTest::SetUp();
    UseModuleDir(vltest::Folder(VL_TFM_LIBRARY));
    vltest::ConsoleIsSessionThree();
  }
  void TearDown() override {
    manager_.reset();
    DriverTest::TearDown();
  }

  // Lines the library runs at its initialisation.
  static void Sensors(const std::string& lines) { Script(lines, "libtfm"); }
  static void AuthTable(const std::string& content, mode_t mode = 0600) {
    vl::paths::MakeDirs(vl::paths::StateDir() + "/upek", 0700);
    const std::string path = UpekAuthTablePath();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
  }
  // The manager with its sink, and a supported arrival that loads the library.
  Manager& Start(bool arrive = true) {
    manager_.emplace();
    if (arrive) {
      EXPECT_EQ(manager_->manager->DeviceAddedEx4(kHardwareId.c_str(), kInstanceId.c_str(), u"TouchChip", nullptr),
                S_FALSE);
    }
    return *manager_;
  }
  // Events "group.type" of the sink, and waits for one.
  size_t Count(const std::string& code) {
    size_t n = 0;
    for (const std::string& c : manager_->sink->Codes()) n += c == code;
    return n;
  }
  bool WaitCount(const std::string& code, size_t n) {
    return manager_->sink->WaitFor([&](const auto& events) {
      size_t k = 0;
      for (auto& e : events)
        k += std::to_string(e->Header().uGroup) + "." + std::to_string(e->Header().uType) == code;
      return k >= n;
    });
  }
  std::vector<GUID> Readers() {
    std::vector<GUID> out;
    vl::ComPtr<IUnknown> unk;
    if (FAILED(manager_->manager->EnumerateDevices(0xFFFFFFFF, unk.GetAddressOf())) || !unk) return out;
    vl::ComPtr<IEnumGUID> e;
    if (FAILED(unk.As(&e))) return out;
    GUID got[16];
    ULONG fetched = 0;
    e->Next(16, got, &fetched);
    return std::vector<GUID>(got, got + fetched);
  }

  std::optional<Manager> manager_;
};

}  // namespace upektest

// Fixture of the plug-and-play tests: the multiplexor with its PnP thread in a fresh
// root, device-table nodes, the card engine's stand-in and its records.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "devtest.h"
#include "vlplatform/devices.h"
#include "vlplatform/session.h"

namespace vltest {

using Record = std::map<std::string, std::string>;

class PnPTest : public DevTest {
 protected:
  void SetUp() override {
    DevTest::SetUp();
    saved_ = CVLMultiplexor::Timings();
    savedCard_ = CVLMultiplexor::CardEngine();
    CVLMultiplexor::Timings().userTokenRetryMs = 5;
    CVLMultiplexor::Timings().userTokenTries = 5;
    records_ = root_ + "/records";
    std::filesystem::create_directories(records_);
    chmod(records_.c_str(), 0777);
    setenv("VL_TEST_RECORD_DIR", records_.c_str(), 1);
    // No card engine unless a test installs one.
    CVLMultiplexor::CardEngine().folder = root_ + "/nowhere";
  }
  void TearDown() override {
    DevTest::TearDown();
    CVLMultiplexor::Timings() = saved_;
    CVLMultiplexor::CardEngine() = savedCard_;
    unsetenv("VL_TEST_RECORD_DIR");
  }

  CVLMultiplexor* Impl() { return static_cast<CVLMultiplexor*>(Mux()); }
  // The multiplexor with its vendors loaded and its PnP thread in its loop.
  void Start(size_t vendors) {
    CreateMux(vendors);
    ASSERT_TRUE(WaitFor([&] { return Impl()->PnPThreadRunning(); }));
  }

  static vl::devices::DeviceNode Node(uint16_t vid, uint16_t pid, const std::string& serial) {
    vl::devices::DeviceNode n;
    n.instanceId = vl::devices::UsbInstanceId(vid, pid, serial);
    n.hardwareId = vl::devices::UsbHardwareId(vid, pid, 1);
    n.description = u"node " + vl::W(serial);
    return n;
  }
  static void Put(const std::string& name, const vl::devices::DeviceNode& n) {
    ASSERT_EQ(vl::devices::WriteDeviceNode(name, n), ERROR_SUCCESS);
  }
  static void Drop(const std::string& name) { ASSERT_EQ(vl::devices::RemoveDeviceNode(name), ERROR_SUCCESS); }

  // The journal's plug-and-play lines, without the sentinel's.
  std::vector<std::string> PnPLines() const {
    std::vector<std::string> out;
    for (const std::string& l : Journal())
      if ((l.find(" DeviceAdded") != std::string::npos || l.find(" DeviceRemoved") != std::string::npos) &&
          l.find("vid_ffff") == std::string::npos)
        out.push_back(l);
    return out;
  }
  // A new sentinel node, offered last (its id sorts last) to the last vendor: once that
  // vendor saw it, every scan of the edits made before it has been offered. Each sentinel
  // has a node name of its own: a scan lists the names and then reads the nodes one by one,
  // so a scan already reading when the edits came could read a rewritten sentinel together
  // with a node since removed; a new name it finds only in a listing made after the edits.
  void Settle(int lastVendor) {
    char name[32];
    if (sentinel_ > 0) {
      std::snprintf(name, sizeof name, "zz-sentinel-%04x", sentinel_);
      Drop(name);
    }
    ++sentinel_;
    std::snprintf(name, sizeof name, "zz-sentinel-%04x", sentinel_);
    Put(name, Node(0xFFFF, static_cast<uint16_t>(sentinel_), "S"));
    char hw[40];
    std::snprintf(hw, sizeof hw, "vid_ffff&pid_%04x", sentinel_);
    const std::string who = "V" + std::to_string(lastVendor) + " DeviceAdded";
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& l : Journal())
        if (l.rfind(who, 0) == 0 && l.find(hw) != std::string::npos) return true;
      return false;
    })) << "no scan offered " << hw;
  }

  // The card engine's records (one per process started), once count are there.
  std::vector<Record> Records(size_t count) {
    std::vector<Record> out;
    WaitFor([&] {
      size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(records_)) n += e.path().extension() == ".rec";
      return n >= count;
    });
    for (const auto& e : std::filesystem::directory_iterator(records_)) {
      if (e.path().extension() != ".rec") continue;
      Record r;
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
      out.push_back(r);
    }
    return out;
  }

  CVLMultiplexorTimings saved_;
  CVLCardEngineSettings savedCard_;
  std::string records_;
  int sentinel_ = 0;
};

}  // namespace vltest

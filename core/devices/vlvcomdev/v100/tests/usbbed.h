// A bed of USB readers for tests: each reader's bulk pipes are one SOCK_SEQPACKET pair whose
// far end is a simulated reader's pipe face. Installed as the process's USB backend while
// it lives.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vlv100/transport.h"
#include "vlv100sim/reader.h"

namespace v100test {

class UsbBed : public vl::v100::IUsbBackend {
 public:
  struct Device {
    std::string path;
    vl::v100sim::Reader reader;
    std::unique_ptr<vl::v100sim::UsbPipeFace> face;
    int end = -1;  // the controller's end
  };

  ~UsbBed() override {
    for (auto& d : devices_)
      if (d->end >= 0) ::close(d->end);
  }
  Device& Add(const std::string& path) {
    auto d = std::make_unique<Device>();
    d->path = path;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
      d->end = sv[0];
      d->face = std::make_unique<vl::v100sim::UsbPipeFace>(d->reader);
      d->face->Start(sv[1]);
    }
    devices_.push_back(std::move(d));
    return *devices_.back();
  }
  // "PATH PIPE_0x00": that pipe cannot be opened.
  void Refuse(const std::string& path, const std::string& pipe) { refused_.insert(path + " " + pipe); }
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> l(mu_);
    return opened_;
  }

  std::vector<std::string> DevicePaths(bool* ok) override {
    *ok = true;
    std::vector<std::string> out;
    for (auto& d : devices_) out.push_back(d->path);
    return out;
  }
  std::unique_ptr<vl::v100::IUsbPipe> OpenPipe(const std::string& path, const std::string& pipe) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      opened_.push_back(path + " " + pipe);
    }
    if (refused_.count(path + " " + pipe)) return nullptr;
    for (auto& d : devices_)
      if (d->path == path && d->end >= 0) return std::make_unique<vl::v100::SeqPacketUsbPipe>(::dup(d->end));
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Device>> devices_;
  std::set<std::string> refused_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

// Installs a bed as the USB backend for its lifetime.
struct UsbBedScope {
  std::shared_ptr<UsbBed> bed = std::make_shared<UsbBed>();
  UsbBedScope() { vl::v100::SetUsbBackend(bed); }
  ~UsbBedScope() { vl::v100::SetUsbBackend(nullptr); }
};

}  // namespace v100test

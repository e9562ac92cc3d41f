// The USB backend of real readers: udev finds them, libusb-1.0 moves the bulk transfers.
// "PIPE_0x01" is the first bulk OUT endpoint of the reader's first interface, "PIPE_0x00"
// its first bulk IN endpoint. The device path is the node /dev/bus/usb/BBB/DDD.
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "vlv100/transport.h"

namespace vl::v100 {
namespace {

// One opened reader, shared by its two pipes.
struct Device {
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  // -1 until interface 0 is claimed, so the destructor releases only a claimed interface.
  int interface_number = -1;
  // Tears down in reverse of opening: interface, handle, then context. A Device whose open failed
  // part way frees only what it got.
  ~Device() {
    if (handle && interface_number >= 0) libusb_release_interface(handle, interface_number);
    if (handle) libusb_close(handle);
    if (ctx) libusb_exit(ctx);
  }
};

class LibusbPipe : public IUsbPipe {
 public:
  LibusbPipe(std::shared_ptr<Device> d, uint8_t endpoint) : device_(std::move(d)), endpoint_(endpoint) {}
  Status Write(const uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) override {
    // libusb_bulk_transfer takes a non-const buffer for both directions, and the endpoint address
    // sets the direction, so writes cast away const.
    return Transfer(const_cast<uint8_t*>(data), n, timeout_ms, done);
  }
  Status Read(uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) override {
    return Transfer(data, n, timeout_ms, done);
  }

 private:
  Status Transfer(uint8_t* data, size_t n, unsigned timeout_ms, size_t* done) {
    int moved = 0;
    const int r = libusb_bulk_transfer(device_->handle, endpoint_, data, int(n), &moved, timeout_ms);
    *done = size_t(moved > 0 ? moved : 0);
    if (r == 0) return Status::Ok;
    return r == LIBUSB_ERROR_TIMEOUT ? Status::Timeout : Status::Error;
  }
  std::shared_ptr<Device> device_;
  uint8_t endpoint_;
};

class LibusbBackend : public IUsbBackend {
 public:
  std::vector<std::string> DevicePaths(bool* ok) override { return UsbReaderPaths(ok); }

  std::unique_ptr<IUsbPipe> OpenPipe(const std::string& path, const std::string& pipe) override {
    // Any pipe name other than the two known ones gives nullptr.
    const bool out = pipe == "PIPE_0x01";
    if (!out && pipe != "PIPE_0x00") return nullptr;
    std::shared_ptr<Device> d = Get(path);
    if (!d) return nullptr;
    const uint8_t ep = Endpoint(*d, out);
    if (!ep) return nullptr;
    return std::make_unique<LibusbPipe>(d, ep);
  }

 private:
  // Both pipes of a reader share one opened device.
  std::shared_ptr<Device> Get(const std::string& path) {
    std::lock_guard<std::mutex> l(lock_);
    // open_ holds weak references, so both pipes of a reader share one Device while either lives.
    // Once both pipes are gone, a later call opens the reader again.
    if (auto d = open_[path].lock()) return d;
    unsigned bus = 0, addr = 0;
    // Bus and address parsed from the path select the device from libusb's list.
    if (std::sscanf(path.c_str(), "/dev/bus/usb/%u/%u", &bus, &addr) != 2) return nullptr;
    auto d = std::make_shared<Device>();
    if (libusb_init(&d->ctx) != 0) return nullptr;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(d->ctx, &list);
    // Stops at the first matching device that opens; a failed open resets the handle to null so
    // the search goes on.
    for (ssize_t i = 0; i < n && !d->handle; ++i) {
      if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == addr &&
          libusb_open(list[i], &d->handle) != 0)
        d->handle = nullptr;
    }
    if (list) libusb_free_device_list(list, 1);
    // Returning here drops d, whose destructor closes whatever was opened.
    if (!d->handle) return nullptr;
    libusb_set_auto_detach_kernel_driver(d->handle, 1);
    // Only interface 0 is claimed, with any kernel driver on it detached automatically.
    if (libusb_claim_interface(d->handle, 0) != 0) return nullptr;
    d->interface_number = 0;
    open_[path] = d;
    return d;
  }

  // Returns the first bulk endpoint address of interface 0, alternate setting 0, in the wanted
  // direction. It returns 0 when there is none or the descriptor cannot be read, and 0 can mean
  // "none" because endpoint 0 is the control endpoint, never bulk.
  static uint8_t Endpoint(Device& d, bool out) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(d.handle), &config) != 0) return 0;
    uint8_t found = 0;
    if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
      const libusb_interface_descriptor& itf = config->interface[0].altsetting[0];
      for (int i = 0; i < itf.bNumEndpoints && !found; ++i) {
        const libusb_endpoint_descriptor& e = itf.endpoint[i];
        const bool bulk = (e.bmAttributes & 0x3) == LIBUSB_TRANSFER_TYPE_BULK;
        const bool is_out = (e.bEndpointAddress & 0x80) == LIBUSB_ENDPOINT_OUT;
        if (bulk && is_out == out) found = e.bEndpointAddress;
      }
    }
    libusb_free_config_descriptor(config);
    return found;
  }

  std::mutex lock_;
  std::map<std::string, std::weak_ptr<Device>> open_;
};

}  // namespace

std::unique_ptr<IUsbBackend> MakeLibusbBackend() { return std::make_unique<LibusbBackend>(); }

}  // namespace vl::v100

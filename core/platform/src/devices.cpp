#include "vlplatform/devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "vlplatform/error.h"
#include "vlplatform/fileio.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace vl::devices {

namespace {

constexpr size_t kMaxNodeBytes = 64 * 1024;
constexpr size_t kMaxTableNodes = 4096;

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool ParseHex16(const char* s, uint16_t& out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 16);
  while (end && (*end == '\n' || *end == ' ')) ++end;
  if (!end || *end || v > 0xFFFF) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

std::string Attr(udev_device* d, const char* name) {
  const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
  std::string s = v ? v : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string HwdbModel(udev* u, uint16_t vid, uint16_t pid) {
  udev_hwdb* hwdb = udev_hwdb_new(u);
  if (!hwdb) return {};
  char modalias[32];
  std::snprintf(modalias, sizeof modalias, "usb:v%04Xp%04X*", vid, pid);
  std::string out;
  udev_list_entry* e = nullptr;
  udev_list_entry_foreach(e, udev_hwdb_get_properties_list_entry(hwdb, modalias, 0)) {
    if (std::strcmp(udev_list_entry_get_name(e), "ID_MODEL_FROM_DATABASE") == 0) {
      if (const char* v = udev_list_entry_get_value(e)) out = v;
    }
  }
  udev_hwdb_unref(hwdb);
  return out;
}

bool NodeOf(udev* u, udev_device* d, DeviceNode& out) {
  const char* type = udev_device_get_devtype(d);
  if (!type) return false;
  udev_device* dev = d;  // the device that carries the numbers and the serial
  int mi = -1;
  if (std::strcmp(type, "usb_interface") == 0) {
    dev = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device");
    if (!dev) return false;
    uint16_t n = 0;
    if (!ParseHex16(udev_device_get_sysattr_value(d, "bInterfaceNumber"), n) || n > 0xFF) return false;
    mi = n;
  } else if (std::strcmp(type, "usb_device") != 0) {
    return false;
  }
  uint16_t vid = 0, pid = 0, rev = 0;
  if (!ParseHex16(udev_device_get_sysattr_value(dev, "idVendor"), vid) ||
      !ParseHex16(udev_device_get_sysattr_value(dev, "idProduct"), pid))
    return false;
  ParseHex16(udev_device_get_sysattr_value(dev, "bcdDevice"), rev);
  std::string serial = Attr(dev, "serial");
  if (serial.empty()) serial = udev_device_get_sysname(d) ? udev_device_get_sysname(d) : "";
  out.instanceId = UsbInstanceId(vid, pid, serial, mi);
  out.hardwareId = UsbHardwareId(vid, pid, rev, mi);
  std::string desc = Attr(dev, "product");
  if (desc.empty()) {
    const char* p = udev_device_get_property_value(dev, "ID_MODEL_FROM_DATABASE");
    desc = p ? p : HwdbModel(u, vid, pid);
  }
  out.description = vl::W(desc);
  out.started = udev_device_get_driver(d) != nullptr;
  out.enabled = Attr(d, "authorized") != "0";
  out.setupClass = GUID_NULL;
  return true;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// The table folder is used only when it is a real folder of the system account that no
// one else may write.
bool TableDirTrusted(const std::string& dir) {
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == vl::paths::SystemUid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool TextOneLine(std::u16string_view s) { return s.find_first_of(u"\r\n") == std::u16string_view::npos; }

}  // namespace

std::u16string UsbInstanceId(uint16_t vid, uint16_t pid, std::string_view serial, int interfaceNumber) {
  char head[48];
  if (interfaceNumber >= 0)
    std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X&MI_%02X\\", vid, pid, interfaceNumber & 0xFF);
  else
    std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", vid, pid);
  return vl::W(Upper(std::string(head) + std::string(serial)));
}

std::u16string UsbHardwareId(uint16_t vid, uint16_t pid, uint16_t rev, int interfaceNumber) {
  char id[64];
  if (interfaceNumber >= 0)
    std::snprintf(id, sizeof id, "usb\\vid_%04x&pid_%04x&rev_%04x&mi_%02x", vid, pid, rev, interfaceNumber & 0xFF);
  else
    std::snprintf(id, sizeof id, "usb\\vid_%04x&pid_%04x&rev_%04x", vid, pid, rev);
  return vl::W(id);
}

std::vector<DeviceNode> UdevSnapshot() {
  std::vector<DeviceNode> out;
  udev* u = udev_new();
  if (!u) return out;
  if (udev_enumerate* e = udev_enumerate_new(u)) {
    udev_enumerate_add_match_subsystem(e, "usb");
    if (udev_enumerate_scan_devices(e) >= 0) {
      udev_list_entry* item = nullptr;
      udev_list_entry_foreach(item, udev_enumerate_get_list_entry(e)) {
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(item));
        if (!d) continue;
        DeviceNode node;
        if (NodeOf(u, d, node)) out.push_back(std::move(node));
        udev_device_unref(d);
      }
    }
    udev_enumerate_unref(e);
  }
  udev_unref(u);
  return out;
}

// ---- the table ----

std::string DeviceTableDir() { return vl::paths::RunDir() + "/devices"; }

bool DeviceTableInUse() {
  const char* v = std::getenv("VL_DEVICE_TABLE");
  if (v && std::strcmp(v, "0") == 0) return false;
  if (v && std::strcmp(v, "1") == 0) return true;
  return vl::paths::IsPrivateRoot();
}

std::string FormatDeviceNode(const DeviceNode& n) {
  return "instance=" + vl::U8(n.instanceId) + "\nhardware=" + vl::U8(n.hardwareId) +
         "\ndescription=" + vl::U8(n.description) + "\nstarted=" + (n.started ? "1" : "0") +
         "\nenabled=" + (n.enabled ? "1" : "0") + "\nclass=" + vl::GuidToString(n.setupClass) + "\n";
}

bool ParseDeviceNode(std::string_view text, DeviceNode& out) {
  out = DeviceNode{};
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "instance") out.instanceId = vl::W(value);
    else if (key == "hardware") out.hardwareId = vl::ToLower(vl::W(value));
    else if (key == "description") out.description = vl::W(value);
    else if (key == "started") out.started = value != "0";
    else if (key == "enabled") out.enabled = value != "0";
    else if (key == "class") out.setupClass = vl::GuidFromString(value).value_or(GUID_NULL);
  }
  return !out.instanceId.empty();
}

std::vector<DeviceNode> TableSnapshot() {
  std::vector<DeviceNode> out;
  if (!DeviceTableInUse()) return out;
  const std::string dir = DeviceTableDir();
  if (!TableDirTrusted(dir)) return out;
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (ValidName(n) && n.find(".tmp") == std::string::npos) names.push_back(n);
      if (names.size() >= kMaxTableNodes) break;
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string text;
    if (vl::fs::ReadOwnedFile(dir + "/" + n, text, {.owner = vl::paths::SystemUid(), .maxSize = kMaxNodeBytes}) != 0)
      continue;
    DeviceNode node;
    if (ParseDeviceNode(text, node)) out.push_back(std::move(node));
  }
  return out;
}

DWORD WriteDeviceNode(const std::string& name, const DeviceNode& node) {
  if (!ValidName(name) || node.instanceId.empty() || !TextOneLine(node.instanceId) ||
      !TextOneLine(node.hardwareId) || !TextOneLine(node.description))
    return ERROR_INVALID_PARAMETER;
  const std::string dir = DeviceTableDir();
  if (int e = vl::fs::MakePrivateDirs(dir, {.mode = 0755}))
    return e == ELOOP || e == ENOTDIR || e == EPERM ? ERROR_ACCESS_DENIED : Win32FromErrno(e);
  std::string text = FormatDeviceNode(node);
  vl::fs::AtomicWriteOptions opts;
  opts.mode = 0644;
  int e = vl::fs::WriteFileAtomic(dir + "/" + name, text.data(), text.size(), opts);
  return e ? Win32FromErrno(e) : ERROR_SUCCESS;
}

DWORD RemoveDeviceNode(const std::string& name) {
  if (!ValidName(name)) return ERROR_INVALID_PARAMETER;
  if (unlink((DeviceTableDir() + "/" + name).c_str()) != 0) return Win32FromErrno(errno);
  return ERROR_SUCCESS;
}

std::vector<DeviceNode> Snapshot() {
  std::vector<DeviceNode> all = UdevSnapshot();
  std::vector<DeviceNode> table = TableSnapshot();
  all.insert(all.end(), std::make_move_iterator(table.begin()), std::make_move_iterator(table.end()));
  std::set<std::u16string> seen;
  std::vector<DeviceNode> out;
  for (DeviceNode& n : all)
    if (seen.insert(n.instanceId).second) out.push_back(std::move(n));
  return out;
}

// ---- the watcher ----

struct DeviceWatcher::Impl {
  std::mutex m;
  std::thread thread;
  std::atomic<bool> stop{false};
  int stopFd = -1;
  int inotifyFd = -1;
  udev* u = nullptr;
  udev_monitor* monitor = nullptr;
  DWORD threadId = 0;

  void Close() {
    if (monitor) udev_monitor_unref(std::exchange(monitor, nullptr));
    if (u) udev_unref(std::exchange(u, nullptr));
    if (inotifyFd >= 0) close(std::exchange(inotifyFd, -1));
    if (stopFd >= 0) close(std::exchange(stopFd, -1));
  }
  void Run() {
    while (!stop.load()) {
      pollfd fds[3] = {{stopFd, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t n = 1;
      if (monitor) fds[n++].fd = udev_monitor_get_fd(monitor);
      if (inotifyFd >= 0) fds[n++].fd = inotifyFd;
      if (poll(fds, n, -1) < 0 && errno != EINTR) break;
      if (stop.load()) break;
      bool changed = false;
      for (nfds_t i = 1; i < n; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        if (monitor && fds[i].fd == udev_monitor_get_fd(monitor)) {
          while (udev_device* d = udev_monitor_receive_device(monitor)) {
            udev_device_unref(d);
            changed = true;
          }
        } else {
          char buf[4096];
          while (read(inotifyFd, buf, sizeof buf) > 0) changed = true;
        }
      }
      if (changed) PostThreadMessageW(threadId, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    }
  }
};

DeviceWatcher::DeviceWatcher() : impl_(std::make_unique<Impl>()) {}
DeviceWatcher::~DeviceWatcher() { Stop(); }

DWORD DeviceWatcher::StartPosting(DWORD threadId) {
  std::lock_guard<std::mutex> g(impl_->m);
  if (impl_->thread.joinable()) return ERROR_ALREADY_EXISTS;
  if (!ThreadHasQueue(threadId)) return ERROR_INVALID_THREAD_ID;
  Impl& s = *impl_;
  s.stop = false;
  s.threadId = threadId;
  s.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stopFd < 0) return Win32FromErrno(errno);
  if ((s.u = udev_new())) {
    s.monitor = udev_monitor_new_from_netlink(s.u, "udev");
    // USB devices, and the serial and HID nodes that device interfaces are made of (a
    // node can appear without a USB event, e.g. when its driver binds late).
    bool ok = s.monitor != nullptr;
    for (const char* sub : {"usb", "tty", "hidraw"})
      ok = ok && udev_monitor_filter_add_match_subsystem_devtype(s.monitor, sub, nullptr) >= 0;
    if (s.monitor && (!ok || udev_monitor_enable_receiving(s.monitor) < 0)) {
      udev_monitor_unref(std::exchange(s.monitor, nullptr));
    }
    if (s.monitor) {
      int fd = udev_monitor_get_fd(s.monitor);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  if (DeviceTableInUse()) {
    const std::string dir = DeviceTableDir();
    vl::fs::MakePrivateDirs(dir, {.mode = 0755});
    s.inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (s.inotifyFd >= 0 &&
        inotify_add_watch(s.inotifyFd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0)
      close(std::exchange(s.inotifyFd, -1));
  }
  try {
    s.thread = std::thread([&s] { s.Run(); });
  } catch (...) {
    s.Close();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

void DeviceWatcher::Stop() {
  std::lock_guard<std::mutex> g(impl_->m);
  if (!impl_->thread.joinable()) return;
  impl_->stop = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(impl_->stopFd, &one, sizeof one);
  impl_->thread.join();
  impl_->Close();
}

}  // namespace vl::devices

// Device-interface notifications of a window; see vlplatform/devices.h.
#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vlplatform/clock.h"
#include "vlplatform/com.h"
#include "vlplatform/devices.h"
#include "vlplatform/error.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"

namespace vl::devices {

namespace {

std::mutex g_sourcesLock;
std::map<std::string, std::vector<std::u16string> (*)()>& Sources() {
  static auto* m = new std::map<std::string, std::vector<std::u16string> (*)()>;
  return *m;
}
std::string Key(const GUID& g) {
  char16_t buf[40] = {};
  StringFromGUID2(g, buf, 40);
  return vl::U8(buf);
}

void UdevNodes(const char* subsystem, bool needParent, std::vector<std::u16string>& out) {
  udev* u = udev_new();
  if (!u) return;
  if (udev_enumerate* e = udev_enumerate_new(u)) {
    udev_enumerate_add_match_subsystem(e, subsystem);
    if (udev_enumerate_scan_devices(e) >= 0) {
      udev_list_entry* item = nullptr;
      udev_list_entry_foreach(item, udev_enumerate_get_list_entry(e)) {
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(item));
        if (!d) continue;
        const char* node = udev_device_get_devnode(d);
        // Virtual consoles and pseudo-terminals have no parent device.
        if (node && (!needParent || udev_device_get_parent(d))) out.push_back(vl::W(node));
        udev_device_unref(d);
      }
    }
    udev_enumerate_unref(e);
  }
  udev_unref(u);
}

struct Registration {
  HWND window;
  GUID cls;
  std::thread thread;
  DWORD threadId = 0;
  Event ended{true, false};
};

void Send(HWND window, const GUID& cls, WPARAM code, const std::u16string& name) {
  const size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(WCHAR);
  auto* b = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(calloc(1, size));
  if (!b) return;
  b->dbcc_size = static_cast<DWORD>(size);
  b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  b->dbcc_classguid = cls;
  memcpy(b->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  SendMessageW(window, WM_DEVICECHANGE, code, reinterpret_cast<LPARAM>(b));
  free(b);
}

// The running registrations, for InterfacesChanged.
std::mutex g_registrationsLock;
std::set<Registration*>& Registrations() {
  static auto* s = new std::set<Registration*>;
  return *s;
}

void Run(Registration* r, Event* ready) {
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue the watcher posts to
  r->threadId = GetCurrentThreadId();
  {
    std::lock_guard<std::mutex> g(g_registrationsLock);
    Registrations().insert(r);
  }
  std::vector<std::u16string> before = InterfaceNames(r->cls);
  std::sort(before.begin(), before.end());
  DeviceWatcher watcher;
  watcher.StartPosting(r->threadId);
  ready->Set();
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.message != WM_DEVICECHANGE) continue;
    std::vector<std::u16string> now = InterfaceNames(r->cls);
    std::sort(now.begin(), now.end());
    std::vector<std::u16string> gone, came;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(gone));
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(came));
    for (const auto& n : gone) Send(r->window, r->cls, DBT_DEVICEREMOVECOMPLETE, n);
    for (const auto& n : came) Send(r->window, r->cls, DBT_DEVICEARRIVAL, n);
    before = std::move(now);
  }
  watcher.Stop();
  {
    std::lock_guard<std::mutex> g(g_registrationsLock);
    Registrations().erase(r);
  }
  r->ended.Set();
}

}  // namespace

void SetInterfaceSource(const GUID& cls, std::vector<std::u16string> (*source)()) {
  std::lock_guard<std::mutex> g(g_sourcesLock);
  if (source)
    Sources()[Key(cls)] = source;
  else
    Sources().erase(Key(cls));
}

void InterfacesChanged(const GUID& cls) {
  std::lock_guard<std::mutex> g(g_registrationsLock);
  for (Registration* r : Registrations())
    if (GuidEquals(r->cls, cls)) PostThreadMessageW(r->threadId, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
}

std::vector<std::u16string> InterfaceNames(const GUID& cls) {
  std::vector<std::u16string> out;
  if (GuidEquals(cls, GUID_DEVINTERFACE_COMPORT)) UdevNodes("tty", true, out);
  if (GuidEquals(cls, GUID_DEVINTERFACE_HID)) UdevNodes("hidraw", false, out);
  std::vector<std::u16string> (*source)() = nullptr;
  {
    std::lock_guard<std::mutex> g(g_sourcesLock);
    auto it = Sources().find(Key(cls));
    if (it != Sources().end()) source = it->second;
  }
  if (source)
    for (auto& n : source()) out.push_back(std::move(n));
  if (DeviceTableInUse())
    for (const DeviceNode& n : TableSnapshot())
      if (GuidEquals(n.setupClass, cls)) out.push_back(n.instanceId);
  return out;
}

}  // namespace vl::devices

HDEVNOTIFY RegisterDeviceNotification(HWND window, const GUID& cls) {
  if (!IsWindow(window)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (vl::GuidEquals(cls, GUID_NULL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    auto* r = new vl::devices::Registration{window, cls};
    vl::Event ready(true, false);
    r->thread = std::thread(vl::devices::Run, r, &ready);
    WaitForSingleObject(&ready, INFINITE);
    return r;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) {
  auto* r = static_cast<vl::devices::Registration*>(handle);
  if (!r) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  PostThreadMessageW(r->threadId, WM_QUIT, 0, 0);
  // Its last send may be waiting for this thread.
  vl::WaitRunningSentMessages(&r->ended, INFINITE);
  r->thread.join();
  delete r;
  return TRUE;
}

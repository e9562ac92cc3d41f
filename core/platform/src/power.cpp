#include "vlplatform/power.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/sync.h"

namespace {

struct SettingRegistration {
  HWND window;
  GUID setting;
};

// Windows of the process that get power messages.
struct Registry {
  std::mutex m;
  std::vector<HWND> broadcast;
  std::vector<SettingRegistration*> settings;
};
Registry& Windows() {
  static Registry* r = new Registry;  // used until the process ends
  return *r;
}

}  // namespace

HPOWERNOTIFY RegisterPowerSettingNotification(HWND recipient, const GUID* setting, DWORD flags) {
  if (!setting || flags != DEVICE_NOTIFY_WINDOW_HANDLE || !IsWindow(recipient)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* reg = new SettingRegistration{recipient, *setting};
  std::lock_guard<std::mutex> g(Windows().m);
  Windows().settings.push_back(reg);
  return reg;
}

BOOL UnregisterPowerSettingNotification(HPOWERNOTIFY handle) {
  Registry& r = Windows();
  std::unique_lock<std::mutex> g(r.m);
  auto it = std::find(r.settings.begin(), r.settings.end(), static_cast<SettingRegistration*>(handle));
  if (it == r.settings.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SettingRegistration* reg = *it;
  r.settings.erase(it);
  g.unlock();
  delete reg;
  return TRUE;
}

namespace vl::power {

int SimulateBroadcast(WPARAM event) {
  std::vector<HWND> targets;
  {
    std::lock_guard<std::mutex> g(Windows().m);
    targets = Windows().broadcast;
  }
  int n = 0;
  for (HWND w : targets)
    if (IsWindow(w)) {
      SendMessageW(w, WM_POWERBROADCAST, event, 0);
      ++n;
    }
  return n;
}

int SimulatePowerSetting(const GUID& setting, const void* data, DWORD length) {
  std::vector<HWND> targets;
  {
    std::lock_guard<std::mutex> g(Windows().m);
    for (const SettingRegistration* r : Windows().settings)
      if (r->setting == setting) targets.push_back(r->window);
  }
  std::vector<uint8_t> block(offsetof(POWERBROADCAST_SETTING, Data) + std::max<DWORD>(length, 1));
  auto* s = reinterpret_cast<POWERBROADCAST_SETTING*>(block.data());
  s->PowerSetting = setting;
  s->DataLength = length;
  if (length) std::memcpy(s->Data, data, length);
  int n = 0;
  for (HWND w : targets)
    if (IsWindow(w)) {
      SendMessageW(w, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(s));
      ++n;
    }
  return n;
}

bool LogindBackendChosen() {
  const char* b = std::getenv("VL_POWER_BACKEND");
  if (b && std::strcmp(b, "logind") == 0) return true;
  if (b && std::strcmp(b, "scripted") == 0) return false;
  return !vl::paths::IsPrivateRoot();
}

namespace {
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
}  // namespace

struct PowerWatcher::Impl {
  std::mutex m;
  HWND window = nullptr;
  bool started = false;
  std::thread thread;
  std::atomic<bool> stop{false};
  int stopFd = -1;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  std::atomic<int> inhibitor{-1};
  std::unique_ptr<vl::Event> ended;

  int TakeInhibitor() {
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus, kLogind, kLogindPath, kManager, "Inhibit", &err, &reply, "ssss", "sleep",
                               "Veltrane host service", "Readers go to sleep first", "delay");
    sd_bus_error_free(&err);
    if (r < 0) return r;
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    if (r >= 0) {
      int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (own < 0) r = -errno;
      else inhibitor = own;
    }
    sd_bus_message_unref(reply);
    return r < 0 ? r : 0;
  }
  void ReleaseInhibitor() {
    int fd = inhibitor.exchange(-1);
    if (fd >= 0) close(fd);
  }
  static int OnPrepareForSleep(sd_bus_message* msg, void* self, sd_bus_error*) {
    auto* s = static_cast<Impl*>(self);
    int sleeping = 0;
    if (sd_bus_message_read(msg, "b", &sleeping) < 0 || s->stop.load()) return 0;
    if (sleeping) {
      SendMessageW(s->window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
      s->ReleaseInhibitor();  // the readers sleep: the machine may go
    } else {
      if (s->inhibitor.load() < 0) s->TakeInhibitor();
      SendMessageW(s->window, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
    }
    return 0;
  }
  int OpenBus() {
    int r = sd_bus_open_system(&bus);
    if (r < 0) return r;
    r = sd_bus_match_signal(bus, &slot, kLogind, kLogindPath, kManager, "PrepareForSleep", &Impl::OnPrepareForSleep,
                            this);
    if (r < 0) return r;
    return TakeInhibitor();
  }
  void Run() {
    while (!stop.load()) {
      int r = 0;
      while ((r = sd_bus_process(bus, nullptr)) > 0 && !stop.load()) {
      }
      if (r < 0 || stop.load()) break;
      uint64_t usec = UINT64_MAX;
      sd_bus_get_timeout(bus, &usec);
      int timeout = -1;
      if (usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeout = usec <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUs + 999) / 1000, 60000));
      }
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    }
    ended->Set();
  }
  void CloseBus() {
    ReleaseInhibitor();
    if (slot) sd_bus_slot_unref(std::exchange(slot, nullptr));
    if (bus) sd_bus_flush_close_unref(std::exchange(bus, nullptr));
    if (stopFd >= 0) close(std::exchange(stopFd, -1));
  }
};

PowerWatcher::PowerWatcher() : impl_(std::make_unique<Impl>()) {}
PowerWatcher::~PowerWatcher() { Stop(); }

bool PowerWatcher::HoldsInhibitor() const { return impl_->inhibitor.load() >= 0; }

DWORD PowerWatcher::Start(HWND window) {
  std::lock_guard<std::mutex> g(impl_->m);
  Impl& s = *impl_;
  if (s.started) return ERROR_ALREADY_EXISTS;
  if (!IsWindow(window)) return ERROR_INVALID_WINDOW_HANDLE;
  s.started = true;
  s.window = window;
  {
    std::lock_guard<std::mutex> w(Windows().m);
    Windows().broadcast.push_back(window);
  }
  if (!LogindBackendChosen()) return ERROR_SUCCESS;
  s.stop = false;
  s.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.stopFd < 0) return Win32FromErrno(errno);
  if (int r = s.OpenBus(); r < 0) {
    s.CloseBus();
    return r == -ENOENT || r == -ECONNREFUSED ? RPC_S_SERVER_UNAVAILABLE : Win32FromErrno(-r);
  }
  try {
    s.ended = std::make_unique<vl::Event>(true, false);
    s.thread = std::thread([&s] { s.Run(); });
  } catch (...) {
    s.CloseBus();
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  return ERROR_SUCCESS;
}

void PowerWatcher::Stop() {
  std::lock_guard<std::mutex> g(impl_->m);
  Impl& s = *impl_;
  if (!s.started) return;
  s.started = false;
  {
    std::lock_guard<std::mutex> w(Windows().m);
    auto& b = Windows().broadcast;
    b.erase(std::remove(b.begin(), b.end(), s.window), b.end());
  }
  if (s.thread.joinable()) {
    s.stop = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(s.stopFd, &one, sizeof one);
    // A message being sent to a window of this thread is run while waiting.
    vl::WaitRunningSentMessages(s.ended.get(), INFINITE);
    s.thread.join();
  }
  s.CloseBus();
}

}  // namespace vl::power

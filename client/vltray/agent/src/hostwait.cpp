#include "hostwait.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "vlcommon/trace.h"
#include "vlplatform/paths.h"

namespace vltray {

CVLFPInitDlg::CVLFPInitDlg() = default;

CVLFPInitDlg::~CVLFPInitDlg() {
  Stop();
  std::lock_guard<std::mutex> g(apiLock_);
  api_.reset();  // VLFPTerm when VLFPInit succeeded
  result_ = kNotInitialised;
}

void CVLFPInitDlg::Start(HWND window) {
  if (thread_.joinable()) return;
  window_ = window;
  thread_ = std::thread([this] { Run(); });
}

void CVLFPInitDlg::Stop() {
  stop_.Set();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<CVLFPApiWr> CVLFPInitDlg::Api() const {
  std::lock_guard<std::mutex> g(apiLock_);
  return api_;
}

std::unique_ptr<vl::NamedEvent> CVLFPInitDlg::OpenEvent() {
  VL_TRACE_SCOPE("CVLFPInitDlg::OpenEvent");
  auto ev = vl::NamedEvent::Open(kHostStartedEvent, vl::NamedAccess::Wait);
  if (ev && ev->OwnerUid() != vl::paths::SystemUid()) {
    _vlScope.Trace(0, "host-started event of uid %ld ignored", static_cast<long>(ev->OwnerUid()));
    ev.reset();
  }
  return ev;
}

bool CVLFPInitDlg::WaitForFolderChange() {
  std::string path;
  if (vl::NamedObjectPath(kHostStartedEvent, ".event", path) != ERROR_SUCCESS) return false;
  // The nearest folder on the path that exists: a change in it may bring the event closer.
  std::string dir = path;
  struct stat st{};
  do {
    size_t cut = dir.rfind('/');
    dir.resize(cut == 0 || cut == std::string::npos ? 1 : cut);
  } while (dir.size() > 1 && stat(dir.c_str(), &st) != 0);
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return false;
  bool go = inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE) >= 0;
  // Checked after the watch exists, so an event made meanwhile is not missed.
  if (go && !OpenEvent()) {
    vl::Waitable::Token stop = stop_.BeginWait();
    pollfd p[2] = {{in, POLLIN, 0}, {stop.fd, POLLIN, 0}};
    while (poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    go = !(p[1].revents & POLLIN);
    stop_.EndWait(stop);
  }
  close(in);
  return go && !stop_.IsSignalled();
}

void CVLFPInitDlg::Run() {
  VL_TRACE_SCOPE("CVLFPInitDlg::Run");
  for (;;) {
    if (stop_.IsSignalled()) return;
    std::unique_ptr<vl::NamedEvent> ev = OpenEvent();
    if (!ev) {
      if (!WaitForFolderChange()) return;
      continue;
    }
    vl::Waitable* objs[2] = {ev.get(), &stop_};
    DWORD r = vl::WaitForMultipleObjects(2, objs, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 + 1) return;
    if (r != WAIT_OBJECT_0) {
      HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
      result_ = hr;
      _vlScope.TraceResult("Cannot wait for the host", hr);
      PostMessageW(window_, WM_USER + 301, 1, static_cast<LPARAM>(hr));
      return;
    }
    auto api = std::make_shared<CVLFPApiWr>();
    HRESULT hr = api->InitResult();
    {
      std::lock_guard<std::mutex> g(apiLock_);
      if (SUCCEEDED(hr)) api_ = api;
    }
    result_ = hr;
    _vlScope.TraceResult("VLFPInit", hr);
    PostMessageW(window_, WM_USER + 301, FAILED(hr) ? 1 : 0, FAILED(hr) ? static_cast<LPARAM>(hr) : 0);
    return;
  }
}

}  // namespace vltray

// What a cache of a file or folder needs to know: whether anything changed in it since
// a given moment. One inotify descriptor per watched path; every caller drains it without
// blocking, and any event (or an overflow, or the watch going away) counts as a change.
//
//   auto w = ChangeWatch::For(path, mask);      // null when no watch can be made
//   uint64_t g = w->Generation();               // before reading what is cached
//   ... read ...
//   later: w->Generation() != g  -> read again
//
// A caller that finds the queue empty while another drains it counts that as a change,
// so a change completed before a call is seen by that call in every thread.
#pragma once
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vl::internal {

class ChangeWatch {
 public:
  static std::shared_ptr<ChangeWatch> For(const std::string& path, uint32_t mask) {
    return For(std::vector<std::string>{path}, mask);
  }
  // One descriptor for several paths: a change in any of them counts; Path() is the first.
  static std::shared_ptr<ChangeWatch> For(const std::vector<std::string>& paths, uint32_t mask) {
    if (paths.empty()) return nullptr;
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return nullptr;
    for (const std::string& path : paths) {
      if (inotify_add_watch(fd, path.c_str(), mask | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        close(fd);
        return nullptr;
      }
    }
    return std::shared_ptr<ChangeWatch>(new ChangeWatch(fd, paths.front()));
  }
  ~ChangeWatch() { close(fd_); }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  const std::string& Path() const { return path_; }
  // False once the watched path went away (deleted, moved): make a new watch.
  bool Alive() const { return alive_.load(); }

  // The number of changes seen so far, after draining what is queued.
  uint64_t Generation() {
    draining_.fetch_add(1);
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) changed = true;  // cannot tell: assume a change
        break;
      }
      changed = true;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) alive_.store(false);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    if (changed) generation_.fetch_add(1);
    const bool othersDraining = draining_.fetch_sub(1) > 1;
    // Another thread may hold events it has not counted yet: this call counts as a change.
    if (othersDraining) return generation_.fetch_add(1) + 1;
    return generation_.load();
  }

 private:
  ChangeWatch(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::atomic<bool> alive_{true};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> draining_{0};
};

}  // namespace vl::internal

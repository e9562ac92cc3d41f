// What a cache of a file or folder needs to know: whether anything changed in it since
// a given moment. Every watch of the process shares one inotify instance (an account has
// only a few: 128 by default); each caller drains it without blocking under one lock and
// counts each event to the watches of its path, and any event, an overflow or the watch
// going away counts as a change.
//
//   auto w = ChangeWatch::For(path, mask);      // null when no watch can be made
//   uint64_t g = w->Generation();               // before reading what is cached
//   ... read ...
//   later: w->Generation() != g  -> read again
//
// A change completed before a call is seen by that call in every thread. In a child forked
// without exec nothing is watched: every call counts as a change, and the parent's queue
// is left alone.
#pragma once
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vl::internal {

class ChangeWatch {
 public:
  static std::shared_ptr<ChangeWatch> For(const std::string& path, uint32_t mask) {
    return For(std::vector<std::string>{path}, mask);
  }
  // Several paths: a change in any of them counts; Path() is the first.
  static std::shared_ptr<ChangeWatch> For(const std::vector<std::string>& paths, uint32_t mask) {
    if (paths.empty()) return nullptr;
    Hub& hub = TheHub();
    if (hub.forked.load()) return nullptr;
    std::shared_ptr<ChangeWatch> w(new ChangeWatch(paths.front()));
    std::lock_guard<std::mutex> g(hub.mu);
    if (hub.fd < 0) hub.fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (hub.fd < 0) return nullptr;
    for (const std::string& path : paths) {
      // IN_MASK_ADD: a path another watch has keeps the events that one asked for.
      int wd = inotify_add_watch(hub.fd, path.c_str(), mask | IN_DELETE_SELF | IN_MOVE_SELF | IN_MASK_ADD);
      if (wd < 0) {
        w->Detach(hub);
        return nullptr;
      }
      w->wds_.push_back(wd);
      hub.byWd[wd].push_back(w.get());
    }
    return w;
  }
  ~ChangeWatch() {
    Hub& hub = TheHub();
    if (hub.forked.load()) return;
    std::lock_guard<std::mutex> g(hub.mu);
    Detach(hub);
  }
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  const std::string& Path() const { return path_; }
  // False once a watched path went away (deleted, moved): make a new watch.
  bool Alive() const { return alive_.load(); }

  // The number of changes seen so far, after draining what is queued.
  uint64_t Generation() {
    Hub& hub = TheHub();
    if (hub.forked.load()) return generation_.fetch_add(1) + 1;
    std::lock_guard<std::mutex> g(hub.mu);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(hub.fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) hub.ChangedAll();  // cannot tell: assume a change
        break;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_Q_OVERFLOW) {
          hub.ChangedAll();
        } else if (auto it = hub.byWd.find(ev->wd); it != hub.byWd.end()) {
          const bool gone = ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT);
          for (ChangeWatch* w : it->second) {
            w->generation_.fetch_add(1);
            if (gone) w->alive_.store(false);
            // The kernel dropped the watch: its number may name another one later.
            if (ev->mask & IN_IGNORED) std::erase(w->wds_, ev->wd);
          }
          if (ev->mask & IN_IGNORED) hub.byWd.erase(it);
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return generation_.load();
  }

 private:
  struct Hub {
    std::mutex mu;
    int fd = -1;
    std::unordered_map<int, std::vector<ChangeWatch*>> byWd;
    std::atomic<bool> forked{false};
    void ChangedAll() {
      for (auto& [wd, watches] : byWd)
        for (ChangeWatch* w : watches) w->generation_.fetch_add(1);
    }
  };
  // Never destroyed: watches may outlive static destructors.
  static Hub& TheHub() {
    static Hub* hub = [] {
      Hub* h = new Hub;
      pthread_atfork(nullptr, nullptr, [] { TheHub().forked.store(true); });
      return h;
    }();
    return *hub;
  }

  explicit ChangeWatch(std::string path) : path_(std::move(path)) {}
  // Caller holds the hub's lock.
  void Detach(Hub& hub) {
    for (int wd : wds_) {
      auto it = hub.byWd.find(wd);
      if (it == hub.byWd.end()) continue;
      std::erase(it->second, this);
      if (it->second.empty()) {
        inotify_rm_watch(hub.fd, wd);
        hub.byWd.erase(it);
      }
    }
    wds_.clear();
  }

  std::string path_;
  std::vector<int> wds_;
  std::atomic<bool> alive_{true};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace vl::internal

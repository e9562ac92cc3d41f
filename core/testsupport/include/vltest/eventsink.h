// An event sink for the controller tests: keeps a copy of every event it is given and
// lets a test wait for the events it expects.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlplatform/comobj.h"

namespace vltest {

// Copies every event it is given.
class RecordingSink : public vl::ComClass<RecordingSink, IVLDataCallback> {
 public:
  HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(std::make_shared<CVLOperEvent>(header, count, params));
    cv_.notify_all();
    return S_OK;
  }
  // Waits (up to 20 s) until the events satisfy done.
  bool WaitFor(const std::function<bool(const std::vector<std::shared_ptr<CVLOperEvent>>&)>& done) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return done(events_); });
  }
  bool WaitCount(size_t n) {
    return WaitFor([&](const auto& e) { return e.size() >= n; });
  }
  // Waits for n events of group 2 (device events).
  bool WaitDevice(size_t n) {
    return WaitFor([&](const auto& e) { return Device(e).size() >= n; });
  }
  std::vector<std::shared_ptr<CVLOperEvent>> Events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<std::shared_ptr<CVLOperEvent>> DeviceEvents() {
    std::lock_guard<std::mutex> g(mu_);
    return Device(events_);
  }
  // "group.type" of every event.
  std::vector<std::string> Codes() {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(std::to_string(e->Header().uGroup) + "." + std::to_string(e->Header().uType));
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
  }

 private:
  static std::vector<std::shared_ptr<CVLOperEvent>> Device(const std::vector<std::shared_ptr<CVLOperEvent>>& all) {
    std::vector<std::shared_ptr<CVLOperEvent>> out;
    for (auto& e : all)
      if (e->Header().uGroup == EVGROUP_DEVICE) out.push_back(e);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<CVLOperEvent>> events_;
};

}  // namespace vltest

// Polling wait for tests: a condition that other threads or processes make true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vltest {

// Polls cond every few milliseconds until it holds (true) or timeout has passed (false).
// The timeout only bounds a failing test; a passing one returns as soon as cond holds.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vltest

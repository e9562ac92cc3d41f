// The CPUs a bench may use: those of this process's affinity mask (taskset, cgroup
// cpusets), not every processor of the machine.
#pragma once
#include <sched.h>

#include <algorithm>
#include <thread>

namespace vlbench {

inline unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vlbench

#include "idset.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace vlidentx {

namespace {
// Comparisons a worker takes at a time, and the least worth a worker of its own.
constexpr size_t kChunk = 8;
constexpr size_t kPerWorker = 64;

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(getpid(), sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? unsigned(n) : 1u;
}
}  // namespace

size_t KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : k.identity) h = (h ^ b) * 1099511628211ull;
  return size_t((h ^ uint32_t(k.sample)) * 1099511628211ull);
}

Key KeyOf(const VLID_IDENTITY& identity, int32_t sample) {
  Key k;
  std::memcpy(k.identity.data(), &identity, sizeof identity);
  k.sample = sample;
  return k;
}

VLID_RESULT Set::Add(EntryPtr entry) {
  const Key key = KeyOf(entry->identity, entry->sample);
  std::unique_lock<std::shared_mutex> l(lock_);
  auto it = index_.find(key);
  if (it != index_.end()) {
    *std::find(entries_.begin(), entries_.end(), it->second) = entry;
    it->second = std::move(entry);
    return VLID_S_OK;
  }
  if (entries_.size() >= capacity_) return VLID_E_SET_FULL;
  entries_.push_back(entry);
  try {
    index_.emplace(key, std::move(entry));
  } catch (...) {
    entries_.pop_back();
    throw;
  }
  return VLID_S_OK;
}

bool Set::Contains(const Key& key) const {
  std::shared_lock<std::shared_mutex> l(lock_);
  return index_.count(key) != 0;
}

bool Set::Remove(const Key& key) {
  std::unique_lock<std::shared_mutex> l(lock_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  entries_.erase(std::find(entries_.begin(), entries_.end(), it->second));
  index_.erase(it);
  return true;
}

void Set::Clear() {
  std::unique_lock<std::shared_mutex> l(lock_);
  entries_.clear();
  index_.clear();
}

uint32_t Set::Size() const {
  std::shared_lock<std::shared_mutex> l(lock_);
  return uint32_t(entries_.size());
}

std::vector<EntryPtr> Set::Snapshot() const {
  std::shared_lock<std::shared_mutex> l(lock_);
  return entries_;
}

unsigned WorkersFor(size_t comparisons) {
  const size_t wanted = std::max<size_t>(1, comparisons / kPerWorker);
  return unsigned(std::min<size_t>(AffinityCpus(), wanted));
}

std::vector<Hit> Search(const std::vector<fpcore::PreparedProbe>& probes, const std::vector<EntryPtr>& entries,
                        double maxFap) {
  const size_t total = probes.size() * entries.size();
  std::vector<Hit> hits;
  if (total == 0) return hits;
  const unsigned workers = WorkersFor(total);
  std::atomic<size_t> next{0};
  std::vector<std::vector<Hit>> found(workers);
  std::exception_ptr failure;
  std::mutex failureLock;

  // Comparison i: probe i / entries, entry i % entries.
  auto work = [&](unsigned w) {
    try {
      auto scratch = fpcore::MakeScratch();
      for (;;) {
        const size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
        if (begin >= total) break;
        const size_t end = std::min(total, begin + kChunk);
        for (size_t i = begin; i < end; ++i) {
          const size_t p = i / entries.size(), e = i % entries.size();
          const fpcore::BestComparison c = fpcore::CompareBest(probes[p], entries[e]->prepared, *scratch, true);
          const double fap = c.Fap();
          if (fap <= maxFap) found[w].push_back(Hit{uint32_t(e), int32_t(p), fap, c});
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> l(failureLock);
      if (!failure) failure = std::current_exception();
      next.store(total);  // the others stop at their next chunk
    }
  };

  std::vector<std::thread> pool;
  try {
    pool.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work, w);
  } catch (...) {
    // Fewer threads than planned: the caller and those started take every chunk.
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);

  for (auto& f : found) hits.insert(hits.end(), f.begin(), f.end());
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.fap != b.fap) return a.fap < b.fap;
    if (a.comparison.score != b.comparison.score) return a.comparison.score > b.comparison.score;
    if (a.entry != b.entry) return a.entry < b.entry;
    return a.probe < b.probe;
  });
  return hits;
}

}  // namespace vlidentx

// Identification sets and the one-to-many search behind the library's calls.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "fpcore/prepared.h"
#include "vlidentx/vlidentx.h"

namespace vlidentx {

struct Key {
  std::array<uint8_t, 32> identity{};
  int32_t sample = 0;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const;
};
Key KeyOf(const VLID_IDENTITY& identity, int32_t sample);

// One enrolled template, prepared once when added.
struct Entry {
  VLID_IDENTITY identity{};
  int32_t sample = 0;
  fpcore::PreparedCandidate prepared;
};
using EntryPtr = std::shared_ptr<const Entry>;

// Templates in the order they were added; its own reader-writer lock.
class Set {
 public:
  explicit Set(uint32_t capacity) : capacity_(capacity) {}
  // VLID_S_OK, or VLID_E_SET_FULL; an entry with the same key is replaced in place.
  VLID_RESULT Add(EntryPtr entry);
  bool Contains(const Key& key) const;
  bool Remove(const Key& key);
  void Clear();
  uint32_t Size() const;
  // The entries as they stand; a search runs on this while the set may change.
  std::vector<EntryPtr> Snapshot() const;

 private:
  mutable std::shared_mutex lock_;
  const uint32_t capacity_;
  std::vector<EntryPtr> entries_;
  std::unordered_map<Key, EntryPtr, KeyHash> index_;
};

// A comparison that passed the threshold.
struct Hit {
  uint32_t entry = 0;   // index in the searched snapshot
  int32_t probe = 0;    // index of the probe
  double fap = 1;
  fpcore::BestComparison comparison;
};

// Every probe against every entry, spread over one worker per CPU of the process's
// affinity; the hits with FAP <= maxFap, best first (FAP, then score), ties in entry then
// probe order. Raises std::bad_alloc.
std::vector<Hit> Search(const std::vector<fpcore::PreparedProbe>& probes, const std::vector<EntryPtr>& entries,
                        double maxFap);

// Workers a search over n comparisons uses.
unsigned WorkersFor(size_t comparisons);

}  // namespace vlidentx

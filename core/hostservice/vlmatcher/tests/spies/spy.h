// Spy builds of the extraction and matching libraries: the same exports as the real ones,
// a record of every call and scripted answers. A test reaches a spy's state through its
// extra export (vlspy_featx, vlspy_matchx) after dlopen of the same path the engine
// loads, so both see one copy.
#pragma once
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vlfeatx/vlfeatx.h"
#include "vlidentx/vlidentx.h"
#include "vlmatchx/vlmatchx.h"

namespace vlspy {

using Bytes = std::vector<uint8_t>;

struct Call {
  std::string fn;
  std::vector<int64_t> args;  // the scalar arguments in order
  std::vector<Bytes> blobs;   // copies of the buffers read, in order
  const void* context = nullptr;
  std::vector<int> cpus;      // the calling thread's affinity
  pid_t tid = 0;
};

inline std::vector<int> ThreadCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

// Holds callers inside a call while closed; counts who is inside.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
  int inside = 0, maxInside = 0, entered = 0;

  void Pass() {
    std::unique_lock<std::mutex> l(m);
    ++inside;
    ++entered;
    if (inside > maxInside) maxInside = inside;
    cv.notify_all();
    cv.wait(l, [&] { return !closed; });
    --inside;
    cv.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(m);
    closed = true;
  }
  void Open() {
    std::lock_guard<std::mutex> l(m);
    closed = false;
    cv.notify_all();
  }
  // Until at least n callers have entered; false after 30 s (only bounds a failure).
  bool WaitEntered(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  void Reset() {
    std::lock_guard<std::mutex> l(m);
    closed = false;
    inside = maxInside = entered = 0;
  }
};

struct Recorder {
  std::mutex m;
  std::vector<Call> calls;

  void Add(Call c) {
    c.cpus = ThreadCpus();
    c.tid = gettid();
    std::lock_guard<std::mutex> l(m);
    calls.push_back(std::move(c));
  }
  std::vector<Call> Snapshot() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  std::vector<Call> Of(const std::string& fn) {
    std::vector<Call> out;
    for (Call& c : Snapshot())
      if (c.fn == fn) out.push_back(std::move(c));
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const Call& c : Snapshot()) out.push_back(c.fn);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m);
    calls.clear();
  }
};

struct FeatSpy {
  Recorder record;
  FT_RETCODE initRc = 0, createRc = 0, lenRc = 0, extractRc = 0;
  uint32_t length = 32, minimumLength = 8;
  uint32_t written = 32;  // bytes of 0xA5 the extraction writes
  int32_t imageQuality = 1, featureQuality = 0, featuresOk = 1;

  void Reset() {
    record.Clear();
    initRc = createRc = lenRc = extractRc = 0;
    length = 32, minimumLength = 8, written = 32;
    imageQuality = 1, featureQuality = 0, featuresOk = 1;
  }
};

// Feature sets for the matching spy: the first byte names the set, a double at offset 8
// (when the set holds 16 bytes or more) is the FAP a comparison with it answers.
inline Bytes FeatureSet(uint8_t id, double fap = 1.0, size_t size = 16) {
  Bytes b(size, 0);
  b[0] = id;
  if (size >= 16) std::memcpy(b.data() + 8, &fap, sizeof fap);
  return b;
}
inline double FapOf(const uint8_t* p, uint32_t n) {
  double fap = 1.0;
  if (p && n >= 16) std::memcpy(&fap, p + 8, sizeof fap);
  return fap;
}

struct MatchSpy {
  Recorder record;
  Gate identifyGate;  // MC_identifyFeatures passes it after recording
  FT_RETCODE initRc = 0, createRc = 0, settingsRc = 0, lenRc = 0, generateRc = 0, identifyRc = 0;
  int creates = 0, createFailsAt = -1;  // MC_createContext number createFailsAt (from 0) answers 3
  uint32_t needed = 4, templateLength = 48;
  int32_t done = 1;
  // MC_verifyFeaturesEx answers matched for these (first byte of data1, first byte of data2).
  std::set<std::pair<int, int>> matchingPairs;
  std::mutex levelsLock;
  std::vector<std::pair<const void*, double>> levels;  // every MC_setSecurityLevel

  void Reset() {
    record.Clear();
    identifyGate.Reset();
    initRc = createRc = settingsRc = lenRc = generateRc = identifyRc = 0;
    creates = 0, createFailsAt = -1;
    needed = 4, templateLength = 48, done = 1;
    matchingPairs.clear();
    std::lock_guard<std::mutex> l(levelsLock);
    levels.clear();
  }
};

// Scripted identification library: each call answers its rc field; the get-next calls
// deliver the scripted answers in order, then 1.
struct IdentSpy {
  Recorder record;
  Gate beginGate;  // VLIDBeginIdentification passes it after recording
  VLID_RESULT createSetRc = 0, addRc = 0, isFingerRc = 0, removeRc = 0, clearRc = 0, sizeRc = 0,
              createContextRc = 0, setParameterRc = 0, beginRc = 0, beginDuplicatesRc = 0;
  uint32_t size = 0;
  std::vector<VLID_CANDIDATE> candidates;
  std::vector<VLID_DUPLICATE> duplicates;
  size_t nextCandidate = 0, nextDuplicate = 0;

  void Reset() {
    record.Clear();
    beginGate.Reset();
    createSetRc = addRc = isFingerRc = removeRc = clearRc = sizeRc = createContextRc = setParameterRc = beginRc =
        beginDuplicatesRc = 0;
    size = 0;
    candidates.clear();
    duplicates.clear();
    nextCandidate = nextDuplicate = 0;
  }
};

}  // namespace vlspy

extern "C" vlspy::IdentSpy* vlspy_identx();
extern "C" vlspy::FeatSpy* vlspy_featx();
extern "C" vlspy::MatchSpy* vlspy_matchx();

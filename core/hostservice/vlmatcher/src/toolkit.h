// The library wrappers behind the engine's job objects: the extractor, the matcher with
// its match threads, and the enroller. They carry every library handle; the COM classes
// add the object lock and forward. Methods raise vl::com_error (and DelayLoadError for an
// unbound library); the COM boundary turns both into HRESULTs.
//
// Match threads: one per processor of the process's affinity mask (sched_getaffinity of
// the process, bits 0 to 63), in ascending processor order, each pinned to its processor
// and holding its own matching context. The engine object owns one such pool, made by its
// first CreateMatcher; its matchers borrow it (a shared reference), so the threads
// outlive the matcher objects and stop when the engine and its last matcher are gone.
// A request becomes one work item that runs whole on one thread while the caller waits. Post wakes the first idle thread in creation
// order, trying VLThreadLimits::postTries passes VLThreadLimits::retryDelayMs apart. When
// no thread was woken the caller takes its item back out of the queue and gets
// E_UNEXPECTED; when a thread has taken it already the caller waits for it and gets its
// result. So no thread touches a caller's samples after the call has returned.
// Each matcher keeps its own level: SetSecurityLevel writes every context at once (under
// the context's lock, so after a comparison in progress on it), and a thread sets its
// context to the level of the item's matcher (or the library's default, read when the
// context was made, for a matcher that set none) before it runs the item.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "toolkitdefs.h"
#include "vlcommon/threads.h"
#include "vlinterfaces/fpengine.h"

// A match thread's work item (internal).
struct IVLMatchEvent : IUnknown {
  VL_INTERFACE_ID("8AF4126E-713B-4EA2-BD33-A57ABDE0764B");
  virtual HRESULT OnEvent(MC_CONTEXT context) = 0;
  // The library's percentage the item runs at; negative: the library's default.
  virtual double Level() = 0;

 protected:
  ~IVLMatchEvent() = default;
};

namespace ToolkitEngine {

// Score from a false-accept probability: above 1 gives 0, 0 or less 1200, else
// -12 log10(FAP) truncated toward zero.
LONG ScoreFromFap(double fap);

class CToolkitExtractor {
 public:
  // Initialises the library and makes the context (raises on failure).
  void Init();
  HRESULT Extract(VL_BIO_SAMPLE* image, LONG purpose, VLExtractQuality* quality, VL_BIO_SAMPLE* features);

 private:
  ToolkitDefs::CVLFeatContext m_context;
};

class CVLMatchThread : public CVLThread {
 public:
  CVLMatchThread(CVLFifo* fifo, UINT wakeMessage, int cpu) : CVLThread(fifo, wakeMessage), m_cpu(cpu) {}
  ~CVLMatchThread() override { Stop(); }
  void Run() override;
  MC_CONTEXT& Context() { return m_context; }
  int Cpu() const { return m_cpu; }
  // Reads the library's default level of the new context.
  void NoteDefaultLevel();
  // Sets the context's level (negative: the default) once no item runs on it.
  void SetLevel(double percent);

 private:
  void Drain();
  void ApplyLevel(double percent);  // under m_contextLock
  MC_CONTEXT m_context = nullptr;
  int m_cpu;
  std::mutex m_contextLock;  // the context while an item runs or its level changes
  double m_defaultLevel = 0;
  double m_appliedLevel = 0;
};

class CVLMatchThreads : public CVLThreadPool {
 public:
  // Raises on failure, undoing what it did.
  CVLMatchThreads();
  ~CVLMatchThreads() override;

  // The item queued and a thread woken (S_OK), none woken (S_FALSE, the item still
  // queued), or the queue's failure.
  HRESULT Post(IUnknown* item);
  // Runs one item to its end (see the file comment).
  HRESULT Run(IUnknown* item, class CVLMatchItem* state);
  void SetSecurityLevel(double percent);
  size_t Count() const { return m_threads.size(); }

 private:
  CVLMatchThread* Thread(size_t i) { return static_cast<CVLMatchThread*>(m_threads[i].get()); }
  void Shutdown();
  bool m_initialized = false;
};

// The completion shared by both kinds of item.
class CVLMatchItem {
 public:
  void Signal() {
    m_done.store(1, std::memory_order_release);
    m_done.notify_all();
  }
  void Wait() {
    while (m_done.load(std::memory_order_acquire) == 0) m_done.wait(0, std::memory_order_acquire);
  }
  HRESULT m_hr = E_FAIL;
  double m_level = -1;

 private:
  std::atomic<uint32_t> m_done{0};
};

class CToolkitMatcher {
 public:
  // Borrows the engine's pool.
  void Init(std::shared_ptr<CVLMatchThreads> pool);
  void SetSecurityLevel(LONG n);
  HRESULT IdentifyMatch(LONG value, LONG count, VL_BIO_SAMPLE** templates, VL_BIO_SAMPLE* features, LONG* score,
                        LONG* index, LONG* matched);
  HRESULT MultiMatch(LONG firstCount, VL_BIO_SAMPLE** firstSet, LONG secondCount, VL_BIO_SAMPLE** secondSet,
                     LONG* score, LONG* matched);

 private:
  std::shared_ptr<CVLMatchThreads> m_pool;
  std::atomic<double> m_level{-1};  // the library's percentage; negative: none set
};

class CToolkitEnroller {
 public:
  void Init();
  ~CToolkitEnroller();
  HRESULT StartEnrollment();
  HRESULT FinishEnrollment();
  HRESULT AddToEnrollment(VL_BIO_SAMPLE* features);
  HRESULT GetEnrollmentSample(VL_BIO_SAMPLE* sample);

 private:
  void DropSets();
  void DropTemplate();
  ToolkitDefs::CVLMatchContext m_context;  // first: closed after the sets and template go
  std::vector<std::vector<BYTE>> m_sets;
  ULONG m_needed = 0;
  std::vector<BYTE> m_template;
};

}  // namespace ToolkitEngine

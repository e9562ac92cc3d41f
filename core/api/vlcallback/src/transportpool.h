// The worker pool of the transport's handlers: a CVLThreadPool whose queued items can be
// dropped before it is destroyed, so that stopping a handler releases what waits
// without running it (the pool alone would run the items whose wake-ups are pending).
#pragma once
#include "vlcommon/threads.h"

class CVLDiscardingPool : public CVLThreadPool {
 public:
  using CVLThreadPool::CVLThreadPool;
  ~CVLDiscardingPool() override { m_fifo.RemoveAll(); }
  // Releases every queued item unrun; an item that runs finishes.
  void DiscardQueued() { m_fifo.RemoveAll(); }
};

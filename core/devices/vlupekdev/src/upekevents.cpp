/*
 * Builds and reads the image record and implements the queue between capture threads and the event
 * thread. Every queue member is guarded by m_lock. Push appends and then sets the signal event.
 * Pop hands out the oldest record and, for an image, wakes capture threads blocked in
 * WaitForImageRoom. m_images counts the image records still queued; TakeBuffer and GiveBack
 * recycle image storage.
 */
#include "upekevents.h"

#include <chrono>
#include <cstring>
#include <new>

#include "vlcommon/trace.h"

bool MakeUpekImage(uint32_t width, uint32_t height, const uint8_t* pixels, std::vector<uint8_t>* out) {
  const uint64_t n = uint64_t{width} * height;
  // The whole record must stay within 0x7FFFFFFF bytes. For example, 65536 x 65536 = 2^32 pixels
  // is refused.
  if (n > 0x7FFFFFFFu - VL_UPEK_IMAGE_HEAD - 4) {
    out->clear();
    return false;
  }
  try {
    // Reuses the capacity of a recycled buffer; only growth allocates.
    out->resize(static_cast<size_t>(VL_UPEK_IMAGE_HEAD + n + 4));
  } catch (const std::bad_alloc&) {
    out->clear();
    return false;
  }
  uint8_t* p = out->data();
  std::memcpy(p, &width, 4);
  std::memcpy(p + 4, &height, 4);
  // The room is zeroed; ConvertToSample fills it later.
  std::memset(p + 8, 0, VL_UPEK_IMAGE_ROOM);
  if (n) std::memcpy(p + VL_UPEK_IMAGE_HEAD, pixels, static_cast<size_t>(n));
  std::memset(p + VL_UPEK_IMAGE_HEAD + n, 0, 4);
  return true;
}

bool ReadUpekImage(const std::vector<uint8_t>& image, uint32_t* width, uint32_t* height, const uint8_t** pixels) {
  if (image.size() < VL_UPEK_IMAGE_HEAD) return false;
  std::memcpy(width, image.data(), 4);
  std::memcpy(height, image.data() + 4, 4);
  // The 64-bit product cannot overflow, and the subtraction is safe after the first check.
  if (uint64_t{*width} * *height > image.size() - VL_UPEK_IMAGE_HEAD) return false;
  *pixels = image.data() + VL_UPEK_IMAGE_HEAD;
  return true;
}

bool CUpekEventQueue::Push(UPEK_EVENT record) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Only library messages are dropped when full. Other records are always appended, so errors
    // and images never get lost here.
    if (record.uCode == VL_UPEK_EVENT_MESSAGE && m_records.size() >= VL_UPEK_QUEUE_MAX) {
      VL_TRACE_SCOPE("CUpekEventQueue::Push");
      _vlScope.Trace(0, "queue full, message 0x%x dropped", static_cast<unsigned>(record.uMessage));
      return false;
    }
    if (record.uCode == VL_UPEK_EVENT_IMAGE) ++m_images;
    m_records.push_back(std::move(record));
  }
  // Set after the lock is released, so the woken event thread can pop at once.
  m_event.Set();
  return true;
}

bool CUpekEventQueue::Pop(UPEK_EVENT* out) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_records.empty()) return false;
  *out = std::move(m_records.front());
  m_records.pop_front();
  if (out->uCode == VL_UPEK_EVENT_IMAGE) {
    --m_images;
    // Frees image room, so a blocked WaitForImageRoom loop re-checks.
    m_taken.notify_all();
  }
  return true;
}

void CUpekEventQueue::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_records.clear();
  m_spare.clear();
  m_images = 0;
  // Waiters wake to a zero count; spare buffers are dropped too.
  m_taken.notify_all();
  m_event.Reset();
}

std::vector<uint8_t> CUpekEventQueue::TakeBuffer() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_spare.empty()) return {};
  std::vector<uint8_t> b = std::move(m_spare.back());
  m_spare.pop_back();
  return b;
}

void CUpekEventQueue::GiveBack(std::vector<uint8_t> buffer) {
  std::lock_guard<std::mutex> g(m_lock);
  // At most kSpareBuffers are kept. A buffer with no capacity is discarded because it saves no
  // allocation.
  if (m_spare.size() < kSpareBuffers && buffer.capacity()) m_spare.push_back(std::move(buffer));
}

bool CUpekEventQueue::WaitForImageRoom(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> g(m_lock);
  // Waits in slices of 100 ms so a stop set without a notify is still seen. It returns false on
  // stop even when room exists.
  while (m_images >= VL_UPEK_IMAGES_PENDING) {
    if (stop) return false;
    m_taken.wait_for(g, std::chrono::milliseconds(100));
  }
  return !stop;
}

size_t CUpekEventQueue::Size() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_records.size();
}

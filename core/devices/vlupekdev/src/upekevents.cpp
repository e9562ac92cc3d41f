#include "upekevents.h"

#include <cstring>
#include <new>

#include "vlcommon/trace.h"

std::vector<uint8_t> MakeUpekImage(uint32_t width, uint32_t height, const uint8_t* pixels) {
  const uint64_t n = uint64_t{width} * height;
  if (n > 0x7FFFFFFFu - VL_UPEK_IMAGE_HEAD - 4) return {};
  std::vector<uint8_t> out;
  try {
    out.assign(static_cast<size_t>(VL_UPEK_IMAGE_HEAD + n + 4), 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  std::memcpy(out.data(), &width, 4);
  std::memcpy(out.data() + 4, &height, 4);
  if (n) std::memcpy(out.data() + VL_UPEK_IMAGE_HEAD, pixels, static_cast<size_t>(n));
  return out;
}

bool ReadUpekImage(const std::vector<uint8_t>& image, uint32_t* width, uint32_t* height, const uint8_t** pixels) {
  if (image.size() < VL_UPEK_IMAGE_HEAD) return false;
  std::memcpy(width, image.data(), 4);
  std::memcpy(height, image.data() + 4, 4);
  if (uint64_t{*width} * *height > image.size() - VL_UPEK_IMAGE_HEAD) return false;
  *pixels = image.data() + VL_UPEK_IMAGE_HEAD;
  return true;
}

bool CUpekEventQueue::Push(UPEK_EVENT record) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (record.uCode == VL_UPEK_EVENT_MESSAGE && m_records.size() >= VL_UPEK_QUEUE_MAX) {
      VL_TRACE_SCOPE("CUpekEventQueue::Push");
      _vlScope.Trace(0, "queue full, message 0x%x dropped", static_cast<unsigned>(record.uMessage));
      return false;
    }
    m_records.push_back(std::move(record));
  }
  m_event.Set();
  return true;
}

bool CUpekEventQueue::Pop(UPEK_EVENT* out) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_records.empty()) return false;
  *out = std::move(m_records.front());
  m_records.pop_front();
  return true;
}

void CUpekEventQueue::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_records.clear();
  m_event.Reset();
}

size_t CUpekEventQueue::Size() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_records.size();
}

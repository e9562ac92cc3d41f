// The records between the sensors' capture threads (and the library's callbacks on them)
// and the manager's event thread, and the queue that carries them.
//
// UPEK_IMAGE, the data of an image record: u32 width, u32 height, room for the controller
// sample's prefix and image header (VL_UPEK_IMAGE_ROOM bytes), width x height pixel bytes,
// four zero bytes. Only the pixels the image size needs are taken from a grab, and only
// when the library's data length covers them. The room lets the event thread make the
// sample in place, so the pixels are copied once from the library's block.
//
// The queue is bounded: once it holds VL_UPEK_QUEUE_MAX records, further library messages
// (code 0) are dropped and traced; device errors, images and arrivals are always kept. A
// capture thread waits (WaitForImageRoom) while VL_UPEK_IMAGES_PENDING images are not sent
// yet, so a sensor that grabs faster than images are sent holds no more memory.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "vldevfw/devicemanager.h"
#include "vlinterfaces/rawimage.h"
#include "vlplatform/guid.h"
#include "vlplatform/sync.h"
#include "vlplatform/types.h"

constexpr ULONG VL_UPEK_EVENT_MESSAGE = 0;
constexpr ULONG VL_UPEK_EVENT_DEVICE_ERROR = 1;
constexpr ULONG VL_UPEK_EVENT_IMAGE = 2;
constexpr ULONG VL_UPEK_EVENT_DEVICE_ADDED = 3;
// uMessage of a library message without one.
constexpr ULONG VL_UPEK_NO_MESSAGE = 0xFFFFFFFFu;
// The idle callback's message.
constexpr ULONG VL_UPEK_IDLE_MESSAGE = 12;
constexpr size_t VL_UPEK_QUEUE_MAX = 1024;
constexpr size_t VL_UPEK_IMAGES_PENDING = 4;
constexpr size_t VL_UPEK_IMAGE_ROOM = CThirdPartyFPDeviceManager::kSamplePrefixMax + vlimage::kHeaderSize;
constexpr size_t VL_UPEK_IMAGE_HEAD = 8 + VL_UPEK_IMAGE_ROOM;

struct UPEK_EVENT {
  ULONG uCode = 0;
  GUID DevUID = GUID_NULL;
  ULONG uMessage = 0;
  std::vector<uint8_t> data;
};

// An UPEK_IMAGE of width x height pixels taken from the first width x height bytes of
// pixels, written into *out (whose storage is reused); false (out empty) when the size
// overflows or no memory is left.
bool MakeUpekImage(uint32_t width, uint32_t height, const uint8_t* pixels, std::vector<uint8_t>* out);
// Width, height and pixels of an UPEK_IMAGE; false when the record is shorter than its
// size says.
bool ReadUpekImage(const std::vector<uint8_t>& image, uint32_t* width, uint32_t* height, const uint8_t** pixels);
// The room of an UPEK_IMAGE that ReadUpekImage accepted.
inline uint8_t* UpekImageRoom(std::vector<uint8_t>& image) { return image.data() + 8; }

class CUpekEventQueue {
 public:
  // Appends the record (false when a message was dropped) and sets the event.
  bool Push(UPEK_EVENT record);
  // The oldest record; false when empty.
  bool Pop(UPEK_EVENT* out);
  void Clear();
  size_t Size();
  vl::Event* Signal() { return &m_event; }

  // Image storage goes round: a capture thread takes a buffer for its next image, the
  // event thread gives the image's back once it is sent (at most kSpareBuffers kept).
  std::vector<uint8_t> TakeBuffer();
  void GiveBack(std::vector<uint8_t> buffer);
  // Until fewer than VL_UPEK_IMAGES_PENDING images wait, or stop is set (looked at every
  // 100 ms at the latest); false when stopped.
  bool WaitForImageRoom(const std::atomic<bool>& stop);

 private:
  static constexpr size_t kSpareBuffers = 4;
  std::mutex m_lock;
  std::deque<UPEK_EVENT> m_records;
  size_t m_images = 0;
  std::condition_variable m_taken;
  std::vector<std::vector<uint8_t>> m_spare;
  vl::Event m_event{false, false};
};

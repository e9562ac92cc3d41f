// IVLEvent: an item that delivers the event it carries when a worker calls OnEvent.
#pragma once
#include "vlplatform/unknown.h"

inline constexpr IID IID_IVLEvent{0xF5A75203, 0xDE99, 0x4BFB, {0x8E, 0xAE, 0x6D, 0x7A, 0x41, 0x4C, 0xA6, 0x0C}};

struct IVLEvent : public IUnknown {
  virtual HRESULT OnEvent() = 0;
};

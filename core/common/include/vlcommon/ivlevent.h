// IVLEvent: an item that delivers the event it carries when a worker calls OnEvent.
#pragma once
#include "vlplatform/com.h"

struct IVLEvent : public IUnknown {
  VL_INTERFACE_ID("F5A75203-DE99-4BFB-8EAE-6D7A414CA60C");
  virtual HRESULT OnEvent() = 0;
};

inline constexpr IID IID_IVLEvent = vl::IidOf<IVLEvent>();

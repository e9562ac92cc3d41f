// The application-control plug-ins of the tray: each plug-in class is a UI element that
// also reports the state of the application control it manages. Plug-ins live in their
// own modules (HKLM SOFTWARE\Veltrane\VLWK\Plugins\UIElements\AppControl\{CLSID}, default
// value = absolute module path) and are created through the module's DllGetClassObject.
#pragma once
#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"
#include "vlplatform/variant.h"

// Property of IVLWKUIElement::GetProperty: the element's caption, a BSTR.
constexpr DWORD VLWK_PROPERTY_CAPTION = 3;

struct IVLWKUIElement : IUnknown {
  VL_INTERFACE_ID("94B2C874-B9DB-4149-B100-3675207B3723");
  // *value is a VARIANT the caller clears with VariantClear.
  virtual HRESULT GetProperty(DWORD propertyId, VARIANT* value) = 0;

 protected:
  ~IVLWKUIElement() = default;
};
inline constexpr IID IID_IVLWKUIElement = vl::IidOf<IVLWKUIElement>();

// States: 0 and 1 enabled, 2 and 3 disabled, anything else unknown.
struct IVLWKAppControlState : IUnknown {
  VL_INTERFACE_ID("F203734C-BB33-4E09-9EC9-EC485DD23B14");
  virtual HRESULT GetState(DWORD* state) = 0;

 protected:
  ~IVLWKAppControlState() = default;
};
inline constexpr IID IID_IVLWKAppControlState = vl::IidOf<IVLWKAppControlState>();

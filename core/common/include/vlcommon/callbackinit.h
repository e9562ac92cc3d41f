// The callback proxy as the service side sees it: a client's callback object inside a
// service process, built from the client's marshal packet (vlcommon/datacallback.h).
//
//   vl::ComPtr<IVLCallbackInit> init;
//   CoCreateInstance(CLSID_VLCallbackProxy, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&init));
//   init->Init(&packet);                  // the open error when the client has no mailslot
//   vl::ComPtr<IVLDataCallback> cb; init.As(&cb); cb->OnEvent(...);  // one datagram each
#pragma once
#include "vlcommon/datacallback.h"

struct IVLCallbackInit : IUnknown {
  VL_INTERFACE_ID("61518FEA-F80E-4E82-9339-E8B59910AC13");
  // Resets the proxy, then takes the packet: S_FALSE for null (the proxy stays reset);
  // NTE_BAD_DATA for a packet that does not decode or whose mailslot name is not the
  // braced GUID the transport makes; the open error of the client's mailslot; the error
  // of importing the session key.
  virtual HRESULT Init(const CRYPTOAPI_BLOB* packet) = 0;
  // E_FAIL before Init; S_OK while the client's mailslot exists, else the open error.
  virtual HRESULT IsClientAlive() = 0;
};

inline constexpr IID IID_IVLCallbackInit = vl::IidOf<IVLCallbackInit>();

// The host object as the helpers reach it: created for each use (CoCreateInstance of
// CLSID_FPHost, CLSCTX_ALL), asked for one interface and released after the call.
#pragma once
#include "vlcommon/nametranslator.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"

namespace vlfphelpers {

// The host's interface I: S_OK; E_POINTER when the host answers no such interface; the
// creation error of the host object.
template <class I>
HRESULT HostInterface(vl::ComPtr<I>& out) {
  out = nullptr;
  vl::ComPtr<IUnknown> host;
  HRESULT hr = CoCreateInstance(CLSID_FPHost, nullptr, CLSCTX_ALL, IID_IUnknown,
                                reinterpret_cast<void**>(host.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;
  if (!host) return E_POINTER;
  if (FAILED(host->QueryInterface(vl::IidOf<I>(), reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()))) || !out) {
    out = nullptr;
    return E_POINTER;
  }
  return S_OK;
}

// A policy value through the host's IVLServerInfo::GetItemLong: S_OK with the value, or
// the failure (no host, no provider, no such value); value is untouched on failure.
HRESULT ReadPolicy(const char16_t* name, LONG& value);

}  // namespace vlfphelpers

// The host services of the fingerprint operations: every use creates the host object
// (CoCreateInstance of CLSID_FPHost, CLSCTX_ALL; in-process objects run once created),
// asks it for the interface and releases both after the call.
#pragma once
#include "vlcommon/nametranslator.h"
#include "vlplatform/com.h"
#include "vlplatform/comptr.h"

namespace vlfingerops {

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

// A policy value through IVLServerInfo::GetItemLong, starting at 0: a missing host,
// provider or value, or a failed read, all give 0.
LONG ReadPolicyLong(const char16_t* name);

}  // namespace vlfingerops

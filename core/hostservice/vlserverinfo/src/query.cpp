// CPolicyQuery: GetInfo and the typed single-value reads.
#include "query.h"

#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/registry.h"

namespace vlsi {

HRESULT CPolicyQuery::GetInfo(DWORD count, VL_SERVER_INFO_EX* items) {
  VL_TRACE_SCOPE("CServerInfo::GetInfo");
  if (count > 0 && !items) return E_POINTER;
  HRESULT hr = vl::Guard([&]() -> HRESULT {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_notifier.Initialize(true);
    // The items of one request are read from one view of the registry.
    vl::RegReadScope view;
    for (DWORD i = 0; i < count; ++i) m_resolver.ResolveOne(items[i]);
    return S_OK;
  });
  if (FAILED(hr)) _vlScope.TraceResult("GetInfo", hr);
  return hr;
}

HRESULT CPolicyQuery::GetTyped(const WCHAR* name, DWORD type, VL_SERVER_VALUE& out) {
  out = VL_SERVER_VALUE{};
  VL_SERVER_INFO_EX req{name, S_OK, {}};
  HRESULT hr = GetInfo(1, &req);
  if (FAILED(hr)) return hr;
  if (FAILED(req.hr)) return req.hr;
  if (req.value.type != type) {
    VlFreeServerValue(req.value);
    return kBadType;
  }
  out = req.value;
  return req.hr;
}

HRESULT CPolicyQuery::GetItemLong(const WCHAR* name, LONG* value) {
  VL_TRACE_SCOPE("CServerInfo::GetItemLong");
  if (!name || !*name) return E_INVALIDARG;
  if (!value) return E_POINTER;
  *value = 0;
  VL_SERVER_VALUE v;
  HRESULT hr = GetTyped(name, VL_VALUE_DWORD, v);
  if (SUCCEEDED(hr)) *value = static_cast<LONG>(v.dwValue);
  return hr;
}

HRESULT CPolicyQuery::GetItemString(const WCHAR* name, WCHAR** value) {
  VL_TRACE_SCOPE("CServerInfo::GetItemString");
  if (!name || !*name) return E_INVALIDARG;
  if (!value) return E_POINTER;
  *value = nullptr;
  VL_SERVER_VALUE v;
  HRESULT hr = GetTyped(name, VL_VALUE_STRING, v);
  if (SUCCEEDED(hr)) *value = v.pwszValue;
  return hr;
}

}  // namespace vlsi

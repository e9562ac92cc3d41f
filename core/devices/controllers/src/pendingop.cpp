#include "vldevfw/pendingop.h"

#include <chrono>
#include <cstring>
#include <mutex>

#include "vlcommon/trace.h"
#include "vlplatform/alloc.h"
#include "vlplatform/error.h"


HRESULT CVLPendingOp::Create(ULONG type, LPCWSTR text, ULONG number, const DATA_BLOB* firstBlob,
                             const DATA_BLOB* secondBlob, IVLPendingOp** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  vl::ComObject<CVLPendingOp>* op = nullptr;
  HRESULT hr = vl::ComObject<CVLPendingOp>::CreateInstance(&op);
  if (FAILED(hr)) return hr;
  op->AddRef();
  hr = op->SetArguments(type, text, number, firstBlob, secondBlob);
  if (FAILED(hr)) {
    op->Release();
    return hr;
  }
  *out = op;
  return S_OK;
}

HRESULT CVLPendingOp::SetArguments(ULONG type, LPCWSTR text, ULONG number, const DATA_BLOB* firstBlob,
                                   const DATA_BLOB* secondBlob) {
  return vl::Guard([&] {
    std::lock_guard<std::recursive_mutex> g(m_critsec);
    m_uType = type;
    m_uNumber = number;
    if (text) m_strText = text;
    if (firstBlob) m_blobFirst.Assign(firstBlob);
    if (secondBlob) m_blobSecond.Assign(secondBlob);
    return S_OK;
  });
}

HRESULT CVLPendingOp::GetType(ULONG* type) {
  if (!type) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  *type = m_uType;
  return S_OK;
}

HRESULT CVLPendingOp::Wait(ULONG milliseconds) {
  std::unique_lock<std::mutex> l(m_doneLock);
  auto done = [this] { return m_bCompleted; };
  if (milliseconds == INFINITE)
    m_done.wait(l, done);
  else if (!m_done.wait_for(l, std::chrono::milliseconds(milliseconds), done))
    return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
  return S_OK;
}

HRESULT CVLPendingOp::GetTextArg(LPWSTR* text) {
  if (!text) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  if (m_strText.empty()) return S_FALSE;
  size_t cb = (m_strText.size() + 1) * sizeof(WCHAR);
  auto* p = static_cast<WCHAR*>(CoTaskMemAlloc(cb));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, m_strText.c_str(), cb);
  *text = p;
  return S_OK;
}

HRESULT CVLPendingOp::GetNumberArg(ULONG* number) {
  if (!number) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  *number = m_uNumber;
  return S_OK;
}

HRESULT CVLPendingOp::CopyBlob(const CHeapBlob& from, DATA_BLOB* to) {
  if (!to) return E_POINTER;
  if (to->pbData) CoTaskMemFree(to->pbData);
  to->pbData = nullptr;
  to->cbData = 0;
  if (from.Size() == 0) return S_OK;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(from.Size()));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, from.Data(), from.Size());
  to->pbData = p;
  to->cbData = from.Size();
  return S_OK;
}

HRESULT CVLPendingOp::GetFirstBlob(DATA_BLOB* blob) {
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  return CopyBlob(m_blobFirst, blob);
}

HRESULT CVLPendingOp::GetSecondBlob(DATA_BLOB* blob) {
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  return CopyBlob(m_blobSecond, blob);
}

HRESULT CVLPendingOp::Complete(HRESULT result) {
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  m_hrResult = result;
  {
    std::lock_guard<std::mutex> d(m_doneLock);
    m_bCompleted = true;
  }
  m_done.notify_all();
  return S_OK;
}

HRESULT CVLPendingOp::GetResult(HRESULT* result) {
  if (!result) return E_POINTER;
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  *result = m_hrResult;
  return S_OK;
}

HRESULT CVLPendingOp::Cancel() {
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  m_bCancelled = 1;
  return S_OK;
}

HRESULT CVLPendingOp::IsCancelled() {
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  return m_bCancelled ? S_OK : S_FALSE;
}

HRESULT CVLPendingOp::IsCompleted() {
  std::lock_guard<std::recursive_mutex> g(m_critsec);
  std::lock_guard<std::mutex> d(m_doneLock);
  return m_bCompleted ? S_OK : S_FALSE;
}

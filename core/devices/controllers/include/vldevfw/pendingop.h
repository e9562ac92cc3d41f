// The pending operation of a framework reader: type and arguments of one capture or
// stream, a cancel flag that is never cleared, the result and a manual-reset completion
// event. Every method but Wait takes the operation's lock; Wait never holds it. The
// completion event is a flag with a condition variable, not a kernel object: a reader's
// operation thread makes one operation per capture, and neither making nor completing
// one costs a system call unless somebody waits.
#pragma once
#include <condition_variable>
#include <mutex>
#include <string>

#include "vlcommon/cryptblob.h"
#include "vlinterfaces/devicecontract.h"
#include "vlplatform/comobj.h"
#include "vlplatform/sync.h"

using DATA_BLOB = CRYPTOAPI_BLOB;
using LPWSTR = char16_t*;

// Operation types of the framework readers.
constexpr ULONG VL_OPERATION_CAPTURE = 1;
constexpr ULONG VL_OPERATION_STREAM = 2;

struct IVLPendingOp : IUnknown {
  VL_INTERFACE_ID("E505441E-4733-493B-A340-2D6428DB9D81");
  virtual HRESULT GetType(ULONG* type) = 0;
  // S_OK once completed; 0x80070102 on time-out; HRESULT_FROM_WIN32(WAIT_ABANDONED); a
  // failed wait gives WAIT_FAILED as it is.
  virtual HRESULT Wait(ULONG milliseconds) = 0;
  // S_FALSE (text untouched) without text; else a CoTaskMem copy for the caller.
  virtual HRESULT GetTextArg(LPWSTR* text) = 0;
  virtual HRESULT GetNumberArg(ULONG* number) = 0;
  // Frees blob->pbData (CoTaskMem) when set, then a CoTaskMem copy ({0, null} when empty).
  virtual HRESULT GetFirstBlob(DATA_BLOB* blob) = 0;
  virtual HRESULT GetSecondBlob(DATA_BLOB* blob) = 0;
  virtual HRESULT Complete(HRESULT result) = 0;
  virtual HRESULT GetResult(HRESULT* result) = 0;
  virtual HRESULT Cancel() = 0;
  virtual HRESULT IsCancelled() = 0;  // S_OK cancelled, S_FALSE not
  virtual HRESULT IsCompleted() = 0;  // S_OK completed, S_FALSE pending
};
static_assert(vl::GuidEquals(vl::IidOf<IVLPendingOp>(), IID_IVLPendingOp));

class CVLPendingOp : public vl::ComClass<CVLPendingOp, IVLPendingOp> {
 public:
  CVLPendingOp() = default;
  virtual ~CVLPendingOp() = default;

  // A new operation (reference count 1 in *out) with these arguments.
  static HRESULT Create(ULONG type, LPCWSTR text, ULONG number, const DATA_BLOB* firstBlob,
                        const DATA_BLOB* secondBlob, IVLPendingOp** out);

  // Sets type and number; a null text or blob leaves that argument as it was.
  HRESULT SetArguments(ULONG type, LPCWSTR text, ULONG number, const DATA_BLOB* firstBlob,
                       const DATA_BLOB* secondBlob);

  HRESULT GetType(ULONG* type) override;
  HRESULT Wait(ULONG milliseconds) override;
  HRESULT GetTextArg(LPWSTR* text) override;
  HRESULT GetNumberArg(ULONG* number) override;
  HRESULT GetFirstBlob(DATA_BLOB* blob) override;
  HRESULT GetSecondBlob(DATA_BLOB* blob) override;
  HRESULT Complete(HRESULT result) override;
  HRESULT GetResult(HRESULT* result) override;
  HRESULT Cancel() override;
  HRESULT IsCancelled() override;
  HRESULT IsCompleted() override;

 private:
  HRESULT CopyBlob(const CHeapBlob& from, DATA_BLOB* to);

  ULONG m_uType = 0;
  HRESULT m_hrResult = S_OK;
  BYTE m_bCancelled = 0;
  std::u16string m_strText;
  ULONG m_uNumber = 0;
  CHeapBlob m_blobFirst;
  CHeapBlob m_blobSecond;
  std::mutex m_doneLock;  // the completion event: set once, never reset
  std::condition_variable m_done;
  bool m_bCompleted = false;
};

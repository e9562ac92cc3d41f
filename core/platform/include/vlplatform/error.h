// The COM error exception and the boundary that every exported function and interface
// entry runs its body in.
#pragma once
#include "vlplatform/api.h"
VL_PLATFORM_API_BEGIN
#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "vlplatform/types.h"

namespace vl {

class com_error : public std::exception {
 public:
  explicit com_error(HRESULT hr) noexcept : hr_(hr) {}
  HRESULT Error() const noexcept { return hr_; }
  const char* what() const noexcept override;

 private:
  HRESULT hr_;
};

[[noreturn]] void ThrowHr(HRESULT hr);
inline void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) ThrowHr(hr);
}
// Win32 error code to its HRESULT; ERROR_SUCCESS passes.
inline void ThrowIfWin32(DWORD err) {
  if (err != ERROR_SUCCESS) ThrowHr(HRESULT_FROM_WIN32(err));
}
// Maps the current errno onto the nearest Win32 code.
DWORD Win32FromErrno(int err);
inline HRESULT HResultFromErrno(int err) { return HRESULT_FROM_WIN32(Win32FromErrno(err)); }

// What a boundary makes of an allocation failure: E_OUTOFMEMORY, or what it makes of any
// other exception.
enum class BadAlloc { OutOfMemory, Unexpected };

// The other exceptions' default: E_UNEXPECTED.
struct UnexpectedException {
  HRESULT operator()() const noexcept { return E_UNEXPECTED; }
};

// The exception boundary of every export and interface entry: runs f (returning an HRESULT,
// or nothing for S_OK) and turns any exception into its HRESULT. A com_error gives its
// code, an allocation failure E_OUTOFMEMORY (with BadAlloc::Unexpected, like any other);
// any other exception what `other` returns, called in its handler (where `throw;` rethrows
// it for a closer look), by default E_UNEXPECTED. Tracing the result is the caller's.
template <BadAlloc A = BadAlloc::OutOfMemory, class F, class Other = UnexpectedException>
HRESULT Guard(F&& f, Other&& other = Other{}) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(f())>) {
      std::forward<F>(f)();
      return S_OK;
    } else {
      return static_cast<HRESULT>(std::forward<F>(f)());
    }
  } catch (const com_error& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    if constexpr (A == BadAlloc::OutOfMemory)
      return E_OUTOFMEMORY;
    else
      return other();
  } catch (...) {
    return other();
  }
}

// Text of a code for messages: "0x80070005".
std::string HResultText(HRESULT hr);

}  // namespace vl

VL_PLATFORM_API_END

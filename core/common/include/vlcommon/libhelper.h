// Owning a loaded library and binding helper libraries at first use.
//
// A helper library is loaded by its absolute path (normally MakeSystemPath(name), the
// configured library folder) and never through a search path. A call through a delayed
// import that cannot be bound raises DelayLoadError, the counterpart of the delay-load
// exceptions 0xC06D007E (module not found) and 0xC06D007F (procedure not found);
// SafeCall and SafeCallExceptionFilter turn it into 0x8007007E / 0x8007007F and trace
// "Cannot load %hs, 0x%X, %ls" or "Cannot get %hs[%d] function from %hs, 0x%X, %ls".
#pragma once
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "vlplatform/error.h"
#include "vlplatform/module.h"
#include "vlplatform/types.h"

namespace LibHelper {

// Owns one module handle (vl::LoadModule) or none; frees it when destroyed. It loads nothing by
// itself: the owner stores the handle it got from LoadModule.
class CDLLLoader {
 public:
  CDLLLoader() = default;
  explicit CDLLLoader(void* handle) { m_module.Attach(handle); }
  virtual ~CDLLLoader();
  CDLLLoader(const CDLLLoader&) = delete;
  CDLLLoader& operator=(const CDLLLoader&) = delete;

  void* Get() const { return m_module.Handle(); }
  explicit operator bool() const { return static_cast<bool>(m_module); }
  // Frees the handle held before.
  void Attach(void* handle) { m_module.Attach(handle); }
  void* Detach() { return m_module.Detach(); }
  void Free() { m_module.Reset(); }
  void* GetProc(const char* name) const { return m_module.Proc(name); }

 private:
  vl::Module m_module;
};

// vl::LoadModule of an absolute path. Errors: E_INVALIDARG for a path that
// is not absolute, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) for a missing file,
// HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) for a file that does not load.
HRESULT LoadModule(const std::string& absolutePath, CDLLLoader& out);

constexpr DWORD kDelayLoadModNotFound = 0xC06D007E;
constexpr DWORD kDelayLoadProcNotFound = 0xC06D007F;
constexpr int EXCEPTION_EXECUTE_HANDLER = 1;

struct DelayLoadInfo {
  std::string dllName;
  std::string procName;  // empty when imported by ordinal
  int ordinal = -1;      // -1 when imported by name
  DWORD lastError = ERROR_SUCCESS;
};

class DelayLoadError : public std::exception {
 public:
  DelayLoadError(DWORD code, DelayLoadInfo info) : m_code(code), m_info(std::move(info)) {}
  DWORD Code() const { return m_code; }
  const DelayLoadInfo& Info() const { return m_info; }
  const char* what() const noexcept override { return "delayed import failed"; }

 private:
  DWORD m_code;
  DelayLoadInfo m_info;
};

// What the filter is given: the exception code and, for the two delay-load codes, the
// details.
struct ExceptionInfo {
  DWORD code;
  const DelayLoadInfo* delayLoad;
};

// Always chooses the handler; sets *hr (see the header comment; E_UNEXPECTED with the
// error record "Unexpected exception" for any other code).
int SafeCallExceptionFilter(const ExceptionInfo& info, HRESULT* hr);

// The result of an exception other than a com_error, in SafeCall's handler: the filter's,
// with the details of a delayed-import failure, any other exception as a C++ exception.
HRESULT SafeCallException() noexcept;

// Runs f (returning HRESULT or void) in the exception boundary with delayed-import failures
// mapped by the filter; a com_error gives its code, any other exception (an allocation
// failure too) E_UNEXPECTED.
template <class F>
HRESULT SafeCall(F&& f) noexcept {
  return vl::Guard<vl::BadAlloc::Unexpected>(std::forward<F>(f), SafeCallException);
}

// A helper library bound at first use and kept loaded.
class CDelayLoadedLibrary {
 public:
  // name: the file name as the trace reports it; absolutePath: where it is loaded from.
  CDelayLoadedLibrary(std::string name, std::string absolutePath);
  // The procedure; raises DelayLoadError when the library or the procedure is missing.
  void* Proc(const char* procName);
  template <class Fn>
  Fn Get(const char* procName) {
    return reinterpret_cast<Fn>(Proc(procName));
  }

 private:
  std::string m_name;
  std::string m_path;
  std::mutex m_lock;
  CDLLLoader m_module;
};

}  // namespace LibHelper

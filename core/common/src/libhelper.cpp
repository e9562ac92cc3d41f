#include "vlcommon/libhelper.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "vlcommon/trace.h"
#include "vlplatform/text.h"

namespace LibHelper {

CDLLLoader::~CDLLLoader() = default;

HRESULT LoadModule(const std::string& absolutePath, CDLLLoader& out) {
  vl::Module m;
  HRESULT hr = vl::LoadModule(absolutePath, m);
  if (SUCCEEDED(hr)) out.Attach(m.Detach());
  return hr;
}

int SafeCallExceptionFilter(const ExceptionInfo& info, HRESULT* hr) {
  VL_TRACE_SCOPE("LibHelper::SafeCallExceptionFilter");
  HRESULT result = E_UNEXPECTED;
  if ((info.code != kDelayLoadModNotFound && info.code != kDelayLoadProcNotFound) || !info.delayLoad) {
    _vlScope.TraceResult("Unexpected exception", E_UNEXPECTED);
  } else {
    char cwd[PATH_MAX] = {};
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    std::u16string folder = vl::W(cwd);
    const DelayLoadInfo& d = *info.delayLoad;
    if (info.code == kDelayLoadProcNotFound) {
      const bool byName = !d.procName.empty();
      _vlScope.TraceW(0, "Cannot get %hs[%d] function from %hs, 0x%X, %ls", byName ? d.procName.c_str() : "N/A",
                      byName ? -1 : d.ordinal, d.dllName.c_str(), d.lastError, folder.c_str());
      result = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    } else {
      _vlScope.TraceW(0, "Cannot load %hs, 0x%X, %ls", d.dllName.c_str(), d.lastError, folder.c_str());
      result = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
  }
  if (hr) *hr = result;
  return EXCEPTION_EXECUTE_HANDLER;
}

HRESULT SafeCallException() noexcept {
  HRESULT hr = E_UNEXPECTED;
  try {
    throw;
  } catch (const DelayLoadError& e) {
    SafeCallExceptionFilter(ExceptionInfo{e.Code(), &e.Info()}, &hr);
  } catch (...) {
    SafeCallExceptionFilter(ExceptionInfo{0xE06D7363, nullptr}, &hr);  // a C++ exception
  }
  return hr;
}

CDelayLoadedLibrary::CDelayLoadedLibrary(std::string name, std::string absolutePath)
    : m_name(std::move(name)), m_path(std::move(absolutePath)) {}

void* CDelayLoadedLibrary::Proc(const char* procName) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_module) {
    HRESULT hr = LoadModule(m_path, m_module);
    if (FAILED(hr)) throw DelayLoadError(kDelayLoadModNotFound, DelayLoadInfo{m_name, procName ? procName : "", -1, ERROR_MOD_NOT_FOUND});
  }
  void* p = m_module.GetProc(procName);
  if (!p) throw DelayLoadError(kDelayLoadProcNotFound, DelayLoadInfo{m_name, procName ? procName : "", -1, ERROR_PROC_NOT_FOUND});
  return p;
}

}  // namespace LibHelper

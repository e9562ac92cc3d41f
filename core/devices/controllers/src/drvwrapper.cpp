/*
 * Loads a driver library by absolute path, trying the configured library folder first and then the
 * folder of the running program. It records the path that worked and takes version numbers from
 * the versioned file name that path resolves to. A missing entry point is traced and thrown as the
 * HRESULT for ERROR_PROC_NOT_FOUND.
 */
#include "vldevfw/drvwrapper.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>

#include "vlcommon/sysutil.h"
#include "vlcommon/trace.h"
#include "vlplatform/error.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace {

// "<anything>.so.A.B.C.D" with four numbers of 16 bits: the numbers.
bool VersionOfName(const std::string& name, unsigned (&v)[4]) {
  // Uses the last ".so.": "x.so.1.9.0.12" gives {1, 9, 0, 12}. Three numbers, an empty part, a
  // fifth number or any other character fails.
  size_t at = name.rfind(".so.");
  if (at == std::string::npos) return false;
  std::string rest = name.substr(at + 4);
  int part = 0;
  unsigned long value = 0;
  bool digit = false;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '.') {
      if (!digit || part > 3) return false;
      v[part++] = static_cast<unsigned>(value);
      value = 0;
      digit = false;
    } else if (rest[i] >= '0' && rest[i] <= '9') {
      value = value * 10 + static_cast<unsigned long>(rest[i] - '0');
      // Stopping at 0xFFFF keeps each number within its half of a 32-bit version word.
      if (value > 0xFFFF) return false;
      digit = true;
    } else {
      return false;
    }
  }
  return part == 4;
}

void CopyText(WCHAR (&out)[VL_DRIVER_TEXT_CHARS], const std::string& text) {
  std::u16string w = vl::W(text);
  size_t n = std::min(w.size(), VL_DRIVER_TEXT_CHARS - 1);
  w.copy(out, n);
  out[n] = 0;
}

}  // namespace

// realpath follows links, so the version comes from the file the link names, while the library
// text keeps the name as given. A link "libvlreaderdrv5000.so" to "…so.1.9.0.12" gives MS
// 0x00010009 and LS 0x0000000C. On failure nothing is stored.
BOOL C3rdPartyDeviceDLLWrapper::GetFileVersionString(const std::string& path) {
  VL_TRACE_SCOPE("C3rdPartyDeviceDLLWrapper::GetFileVersionString");
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) return FALSE;
  std::string target = resolved;
  unsigned v[4];
  if (!VersionOfName(target.substr(target.rfind('/') + 1), v)) {
    _vlScope.Trace(0, "no version in %s", resolved);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_dwProductVersionMS = (v[0] << 16) | v[1];
  m_dwProductVersionLS = (v[2] << 16) | v[3];
  char version[64];
  std::snprintf(version, sizeof version, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
  CopyText(m_szLibrary, path.substr(path.rfind('/') + 1) + " (" + version + ")");
  CopyText(m_szVersion, version);
  return TRUE;
}

HRESULT C3rdPartyDeviceDLLWrapper::LoadModuleByName(const std::u16string& fileName, std::string* loadedPath) {
  VL_TRACE_SCOPE("C3rdPartyDeviceDLLWrapper::LoadModuleByName");
  std::lock_guard<std::recursive_mutex> g(m_lock);
  loadedPath->clear();
  const std::string name = vl::U8(fileName);
  std::string exeDir = vl::paths::ExecutablePath();
  // With no slash in the program path, npos + 1 is 0 and the folder is empty. The second candidate
  // is then a bare name, which is skipped below.
  exeDir = exeDir.substr(0, exeDir.rfind('/') + 1);
  const std::string candidates[] = {vl::U8(MakeSystemPath(fileName.c_str())), exeDir + name};
  for (const std::string& path : candidates) {
    if (path.empty() || path[0] != '/') continue;
    if (SUCCEEDED(vl::LoadModule(path, m_module))) {
      *loadedPath = path;
      break;
    }
    _vlScope.Trace(0, "cannot load %s", path.c_str());
  }
  if (!m_module) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  _vlScope.Trace(0, "loaded %s", loadedPath->c_str());
  // A missing version is only traced; the load still succeeds.
  GetFileVersionString(*loadedPath);
  return S_OK;
}

// Load reports this throw as 0x8007007F.
void C3rdPartyDeviceDLLWrapper::MissingEntryPoint(const char* symbol) {
  VL_TRACE_SCOPE("C3rdPartyDeviceDLLWrapper::BindEntryPoint");
  _vlScope.Trace(0, "!!! cannot find %s", symbol);
  vl::ThrowHr(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
}

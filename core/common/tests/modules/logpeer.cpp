// A second module with its own copy of the core library that logs through it.
#include "vlcommon/commodule.h"
#include "vlcommon/eventlog.h"

VL_COM_EXPORT HRESULT VLTestPeerLog(DWORD id, const WCHAR* insert) {
  CVLLog log;
  VLLog::LogEvent ev(VL_LOG_LEVEL_AUDIT, id);
  ev.Add(insert);
  return log.Log(ev);
}

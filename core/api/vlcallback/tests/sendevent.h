// The event the callback transport's tests, helper program and benchmark send: group and
// type, session -1, one parameter PRMID_QUALITY = p0 (VLVAR_ULONG).
#pragma once
#include "vlcommon/datacallback.h"

namespace cbtest {

inline HRESULT Send(IVLDataCallback* cb, ULONG group, ULONG type, ULONG p0) {
  VL_OPER_EVENT h{};
  h.uGroup = group;
  h.uType = type;
  h.SessionID = -1;
  VL_EVPARAM p{};
  p.EvParamID = PRMID_QUALITY;
  p.EvValue.SetULong(p0);
  return cb->OnEvent(&h, 1, &p);
}

}  // namespace cbtest

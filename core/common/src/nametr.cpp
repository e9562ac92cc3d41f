#include "vlcommon/nametr.h"

#include "vlplatform/alloc.h"

void VlFreeNameResult(VL_NAME_RESULT* r) noexcept {
  if (!r) return;
  for (DWORD i = 0; i < r->dwCount; ++i) CoTaskMemFree(r->Entries[i].pwszName);
  CoTaskMemFree(r);
}

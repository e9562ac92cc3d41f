// The seam between the host object and its name translator (CVLLocalNameTr), which is
// built in the names_* sources of this folder.
#pragma once
#include "vlplatform/com.h"

namespace vlhost {

// Creates the name translator aggregated by outer and returns its inner (non-delegating)
// IUnknown in *inner. S_OK with a null *inner means this build has no name translator;
// the host then answers IVLNameTranslator from nobody. A failure keeps the host object
// from being created.
HRESULT CreateLocalNameTranslator(IUnknown* outer, IUnknown** inner);

}  // namespace vlhost

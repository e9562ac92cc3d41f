// The seam between the host object and its name translator (CVLLocalNameTr, built in the
// names_* sources of this folder).
#pragma once
#include "vlplatform/com.h"

namespace vlhost {

// Creates the name translator aggregated by outer (stand-alone when outer is null) and
// returns its inner (non-delegating) IUnknown in *inner. A failure keeps the host object
// from being created.
HRESULT CreateLocalNameTranslator(IUnknown* outer, IUnknown** inner);

}  // namespace vlhost

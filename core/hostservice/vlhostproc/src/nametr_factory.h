// Creates the host's name translator as an inner object of outer (or stand-alone when
// outer is null); *inner receives its non-delegating IUnknown.
#pragma once
#include "vlplatform/com.h"

namespace vlhost {
HRESULT CreateLocalNameTranslator(IUnknown* outer, IUnknown** inner);
}  // namespace vlhost

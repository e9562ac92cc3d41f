// Stand-in until the name translator is built: the host aggregates no translator.
#include "nametr_factory.h"

namespace vlhost {

HRESULT CreateLocalNameTranslator(IUnknown* outer, IUnknown** inner) {
  if (!inner) return E_POINTER;
  *inner = nullptr;
  return outer ? S_OK : E_INVALIDARG;
}

}  // namespace vlhost

#include "names_translator.h"
#include "nametr_factory.h"

namespace vlhost {

HRESULT CreateLocalNameTranslator(IUnknown* outer, IUnknown** inner) {
  return vl::CreateComInstance<names::CVLLocalNameTr>(outer, IID_IUnknown, reinterpret_cast<void**>(inner));
}

}  // namespace vlhost

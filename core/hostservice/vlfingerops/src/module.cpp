// The vlfingerops module: the in-process COM server of the fingerprint operations. The
// host creates its regular components through their registered path and its
// DllGetClassObject; the class factories refuse an outer object with any interface but
// IUnknown (CLASS_E_NOAGGREGATION).
//
// Class table, in this order (also the order of registration), one VL_OBJECT_ENTRY_AUTO
// each as the classes are built: CVLRegisterOp, CVLSecureRegisterOp, CVLAuthenticateOp,
// CVLGetTemplateOp, CVLFpToken.
#include "gettemplateop.h"
#include "vlcommon/commodule.h"
#include "vlplatform/guid.h"

namespace vlfingerops {
// The module's type-library identifier (no type library is registered).
inline constexpr GUID kTypeLibId = vl::GuidLiteral("94C441C1-CDAE-11D2-8B44-00104BB056F7");
}  // namespace vlfingerops

CVLComModule _Module(GUID_NULL, u"vlfingerops");
VL_IMPLEMENT_COM_SERVER_EXPORTS(_Module)
VL_OBJECT_ENTRY_AUTO(VLTYPE_GetTemplateOp, vlfingerops::CVLGetTemplateOp)

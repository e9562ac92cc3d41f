// CVLGetTemplateOp: the get-template operation, the capture operation behind an
// application's acquisition. After each captured and converted sample it sends the client
// a completion result {4: VarType 1 value 1, result}:
//   requested 2   sample 2, 5, 7 or 12 stored as a credential (types 3, 3, the sample's
//                 data unchanged, 7) owned by the caller SID that CreateOperation's access
//                 check recorded; result 3 (PRMID_TEMPLATE), VLVAR_ULONG the handle
//   requested 4   result 2, VLVAR_BLOB the sample's data bytes as they are
//   requested 5   result 3, VLVAR_BLOB the encoded VL_FINGERPRINT_SAMPLE (type 5)
//   requested 13  type 11: result 2, the encoded type-14 sample of the images each WSQ
//                 compressed; types 13 and 14: result 3, the encoded sample
// Nothing for any other requested type, nor for a sample of another type than those.
// Failures (credential store, WSQ steps, the send) end the handling with their code; the
// base's OnEvent reports them.
#pragma once
#include "commongettemplateop.h"
#include "vlcommon/commodule.h"

namespace vlfingerops {

class CVLGetTemplateOp : public CCommonGetTemplateOp {
 public:
  VL_REGISTER_REGULAR_COMPONENT(VLTYPE_GetTemplateOp, u"CVLGetTemplateOp")

  HRESULT FinalConstruct() { return CCommonGetTemplateOp::FinalConstruct(); }
  void FinalRelease() { Term(); }

 protected:
  HRESULT HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override;

 private:
  HRESULT SendCompletion(const GUID& devUID, ULONG id, CVLVariant&& value);
  HRESULT StoreCredential(const GUID& devUID);
  HRESULT SendWsqImages(const GUID& devUID);
};

}  // namespace vlfingerops

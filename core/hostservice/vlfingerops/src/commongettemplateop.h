// CCommonGetTemplateOp: the common base of the capture operations (the get-template and
// the enrolment operations). One object serves one client operation: the multiplexor
// prepares it with IVLGetTemplateOp::CreateOperation and hands it the operation's reader
// events through IVLDataCallback::OnEvent; it forwards what the client may see to the
// client's callback (a callback proxy into the client process), converts every captured
// sample into the requested type, reports sample quality, and reports failures as
// operation results. A derived operation overrides HandleDeviceEvents, calls the base's
// first, and then uses the working sample.
//
// Deriving: class CVLFoo : public CCommonGetTemplateOp { ... }; created with
// vl::CreateComInstance<CVLFoo>. The base answers IUnknown, IVLGetTemplateOp and
// IVLDataCallback; a derived class answers more from QueryInterfaceFallback.
//
// Lock: the object lock (Lock/Unlock, recursive) is held for the whole of
// CreateOperation, HandleDeviceEvents and the failure report, calls into the engine, the
// conversion libraries and the client's callback included.
//
// Access: CreateOperation builds the descriptor for the priority (mask 1 to
// Administrators and LocalSystem, and to Everyone unless the priority is 1; rebuilt from
// an empty list on every attempt) and checks the caller with AccessCheck2, which records
// the caller's SID (GetCallerSid). Image-out requests (types 4, 5 and 13, type 0 being 4)
// need the policy "AllowFPRedirect".
//
// Results (group 3, type 0, VendorUID VL_BIO_FORMAT_OWNER, SessionID 0, the reader's
// DevUID): failure {4: VarType 1 value 0, 6: VLVAR_ULONG code}; sample quality
// {5: VLVAR_ULONG code}; the derived operations send completions {4: VarType 1 value 1,
// result parameter}.
#pragma once
#include "vlcommon/datacallback.h"
#include "vlcommon/operevent.h"
#include "vlcommon/records.h"
#include "vlcommon/secure.h"
#include "vlinterfaces/fpengine.h"
#include "vlinterfaces/fpops.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"

namespace vlfingerops {

// Result parameter ids.
constexpr ULONG PRMID_SAMPLE_DATA = 2;
constexpr ULONG PRMID_COMPLETED = 4;
constexpr ULONG PRMID_QUALITY_CODE = 5;
constexpr ULONG PRMID_FAILURE = 6;

// Quality code that means nothing to report.
constexpr ULONG kNoQualityCode = 1;

// The object lock of an operation for a scope.
using ObjectLock = std::lock_guard<vl::ComObjectRoot>;

class CCommonGetTemplateOp : public vl::ComClass<CCommonGetTemplateOp, IVLGetTemplateOp, IVLDataCallback>,
                             public CVLSecureObject {
 public:
  CCommonGetTemplateOp();
  ~CCommonGetTemplateOp() override;

  HRESULT FinalConstruct();
  void Term();

  // IVLGetTemplateOp: reads only the callback, params->adClientLevel and sampleType.
  HRESULT CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR userName, ULONG nameType,
                          ULONG authOperation, LONG sampleType) override;
  // IVLDataCallback: HandleDeviceEvents (the derived one); its failure is reported to the
  // client and the result of that report returned.
  HRESULT OnEvent(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params) override;

  // No default descriptor: CreateOperation builds it for the priority.
  HRESULT CreateDefaultSecurityDescriptor() override { return S_OK; }

  // Further interfaces of a derived class (none here).
  virtual HRESULT QueryInterfaceFallback(REFIID iid, void** ppv);

 protected:
  virtual HRESULT HandleDeviceEvents(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);
  // S_FALSE without a client; else S_OK or the client's failure.
  HRESULT SendEventToClient(const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params);
  // A group-3 result with the current time.
  HRESULT SendResultToClient(const GUID& devUID, ULONG count, const VL_EVPARAM* params);
  HRESULT CreateDefaultSecurityDescriptor(ULONG priority);

  // Decodes the captured blob into the working sample and converts it to the requested
  // type: S_OK, S_FALSE when no feature set could be made, or the failure. Sets the
  // quality code (1 before, 1 meaning nothing to report).
  HRESULT ConvertSample(const VL_OPER_EVENT* header, const CRYPTOAPI_BLOB& captured);
  HRESULT ConvertImage();
  HRESULT ConvertAnyPurposeFeatures();
  HRESULT ConvertCompressedJasPer();
  HRESULT ConvertMultiImages();
  HRESULT ConvertCompressedWSQ();
  HRESULT ConvertMultiImagesWSQ();

  CVLFPSample m_sample;            // the last captured sample, then its conversion
  ULONG m_qualityCode = kNoQualityCode;
  vl::ComPtr<IVLFPExtractor> m_extractor;
  LONG m_requestedType = 0;
  vl::ComPtr<IVLDataCallback> m_pClient;
  bool m_created = false;

 private:
  // Extraction of one raw image for the requested purpose; features receives the
  // protected, encoded feature sample (obfuscated when type 5 was asked for). S_OK,
  // S_FALSE when no features were made, or the failure. Sets the quality code.
  HRESULT ExtractFeatures(const CRYPTOAPI_BLOB& image, LONG purpose, bool obfuscate, CHeapBlob& features);
  void ReplaceSample(int32_t type, CHeapBlob& data);
};

}  // namespace vlfingerops

// Fingerprint operation objects as the multiplexor and the client API's server half see
// them: regular components of the host created by class identifier through
// ICIComponentManager2::GetComponent.
//
// Every operation answers IVLGetTemplateOp (prepared once, before it is stored) and
// IVLDataCallback (vlcommon/datacallback.h), through whose OnEvent it receives reader
// events, status events, pings and the input-desktop question; a failing OnEvent means
// its client is gone.
#pragma once
#include "vlcommon/datacallback.h"
#include "vlplatform/com.h"

using LPCWSTR = const char16_t*;

// A capture.
inline constexpr CLSID VLTYPE_GetTemplateOp = vl::GuidLiteral("E7094934-E219-11D2-8B65-00104BB056F7");
// An enrolment.
inline constexpr CLSID VLTYPE_RegisterOp = vl::GuidLiteral("E7094931-E219-11D2-8B65-00104BB056F7");
// An enrolment on a reader that keeps the fingers inside the device.
inline constexpr CLSID VLTYPE_SecureRegisterOp = vl::GuidLiteral("0F3EF0B3-CF42-4907-AC00-4A71122CE04D");

struct IVLGetTemplateOp : IUnknown {
  VL_INTERFACE_ID("26F8A30D-EF34-4EDA-9F9F-76E3726073CF");
  // callback: the client's callback (a callback proxy for another process); params: the
  // client's subscription record; the rest as the client asked.
  virtual HRESULT CreateOperation(IUnknown* callback, OP_PARAMS_SUBSCRIBE* params, LPCWSTR userName,
                                  ULONG nameType, ULONG authOperation, LONG sampleType) = 0;
};

inline constexpr IID IID_IVLGetTemplateOp = vl::IidOf<IVLGetTemplateOp>();

// A registration operation: prepared through the IVLGetTemplateOp slot with the user, the
// name type and the authentication operation; then the finger to enrol next, the removal
// of a finger, and storing the pending changes. Fingers are 0 (left little finger) to 9
// (right little finger).
struct IVLRegisterOp : IVLGetTemplateOp {
  VL_INTERFACE_ID("448D2BF4-B1AE-4E55-A3BF-4F7F210239E8");
  using VlBaseInterface = IVLGetTemplateOp;
  virtual HRESULT SetFinger(LONG finger) = 0;
  virtual HRESULT DeleteFinger(ULONG finger) = 0;
  virtual HRESULT Save() = 0;
};

inline constexpr IID IID_IVLRegisterOp = vl::IidOf<IVLRegisterOp>();

// The verification component of the host: a stored credential (by its credential-storage
// handle) against a user, or the user it identifies. Type-3 credentials (one feature
// set) are matched, type-5 credentials (an earlier result) name their user; other types
// give E_INVALIDARG. Credential-storage failures pass unchanged.
struct IVLAuthenticateOp : IUnknown {
  VL_INTERFACE_ID("6EB20393-4A42-486B-9673-BD07EA72CECB");
  // matched: the index of the matching template; payload: CoTaskMem bytes.
  virtual HRESULT Authenticate(ULONG credential, LPCWSTR user, ULONG nameType, int* matched,
                               CRYPTOAPI_BLOB* payload) = 0;
  // S_OK when the credential is the user's, S_FALSE otherwise.
  virtual HRESULT IdentifyUser(ULONG credential, LPCWSTR user, ULONG nameType) = 0;
  // S_OK with the user (CoTaskMem) and its name type, S_FALSE when nobody is identified.
  virtual HRESULT Identify(ULONG credential, WCHAR** user, int* nameType) = 0;
};

inline constexpr IID IID_IVLAuthenticateOp = vl::IidOf<IVLAuthenticateOp>();

// Caller impersonation and access checks.
//
// A service-side class derives from CVLSecureObject, builds its DACL in
// CreateDefaultSecurityDescriptor (called through InitSecurityDescriptor), and checks
// callers with AccessCheck1..5. The caller is found by CCallerImpersonation: the caller
// that our RPC or datagram server recorded for the call in progress (vlplatform/token.h,
// CallerTokenScope), else, where allowed, the anonymous token.
//
// Descriptor states: until the DACL is built the object denies everything; a failed
// build also denies everything; only SetNoDacl (a deliberate choice) grants everything.
#pragma once
#include <mutex>
#include <string_view>

#include "vlcommon/nameresult.h"
#include "vlplatform/guid.h"
#include "vlplatform/security.h"
#include "vlplatform/token.h"

// A SID built from its string form; raises HRESULT_FROM_WIN32(ERROR_INVALID_SID).
class CStringSid : public vl::sec::Sid {
 public:
  explicit CStringSid(const WCHAR* sid);
  explicit CStringSid(std::string_view sid);
};

// An access token object.
class CVistaToken {
 public:
  CVistaToken() = default;
  explicit CVistaToken(vl::sec::TokenPtr token) : m_token(std::move(token)) {}

  void Attach(vl::sec::TokenPtr token) { m_token = std::move(token); }
  const vl::sec::TokenPtr& Get() const { return m_token; }
  bool IsValid() const { return m_token != nullptr; }
  // Last sub-authority of the token's mandatory label (0x1000 low, 0x2000 medium, ...);
  // 0 when there is no token.
  DWORD GetIntegrityLevel() const;
  // Replaces the token by a copy at another level. ERROR_INVALID_HANDLE without a token.
  DWORD SetIntegrityLevel(DWORD level);
  bool GetUser(vl::sec::Sid& sid) const;

 private:
  vl::sec::TokenPtr m_token;
};

class CCallerImpersonation {
 public:
  enum Kind : DWORD { KindNone = 0, KindComClient = 1, KindAnonymous = 2, KindRpcClient = 3, KindLoggedOnToken = 4 };

  // Impersonates token when given; else the caller of the current COM call, else of the
  // current RPC (or datagram) call; else, when allowed, the anonymous token. Raises the
  // COM error when no way works.
  CCallerImpersonation(const CVistaToken* token, bool allowAnonymous);
  ~CCallerImpersonation() { RevertAndClear(); }
  CCallerImpersonation(const CCallerImpersonation&) = delete;
  CCallerImpersonation& operator=(const CCallerImpersonation&) = delete;

  void Revert();
  // Revert, then leave the thread with no impersonation token at all.
  void RevertAndClear();

  HRESULT m_hr = S_OK;
  DWORD m_kind = KindNone;
};

class CVLSecureObject {
 public:
  // Owner and group of the descriptor: the user and primary group of the thread's
  // impersonation token, else of the process token. Raises the COM error of a failure.
  CVLSecureObject();
  virtual ~CVLSecureObject();
  CVLSecureObject(const CVLSecureObject&) = delete;
  CVLSecureObject& operator=(const CVLSecureObject&) = delete;

  // Builds the DACL (derived classes allow SIDs access masks here).
  virtual HRESULT CreateDefaultSecurityDescriptor() = 0;

  // All checks: S_OK when granted, E_ACCESSDENIED when denied, another HRESULT when the
  // check could not be made. They never throw.
  HRESULT AccessCheck1(CVistaToken& token, const vl::sec::Sid* principalSelf, DWORD desired, const GUID* objectType);
  HRESULT AccessCheck2(const vl::sec::Sid* principalSelf, DWORD desired, const GUID* objectType);
  HRESULT AccessCheck3(const WCHAR* name, DWORD nameType, DWORD desired, const GUID* objectType);
  HRESULT AccessCheck4(const WCHAR* name, DWORD nameType, const WCHAR* password, const vl::sec::Sid* principalSelf,
                       DWORD desired, const GUID* objectType);
  HRESULT AccessCheck5(const WCHAR* name, DWORD nameType, const vl::sec::Sid* principalSelf, DWORD desired,
                       const GUID* objectType);
  // S_OK when a low-integrity token was raised to medium, S_FALSE when nothing was needed.
  HRESULT CheckVistaIntegrityLevel(CVistaToken& token);

  // The user of the last checked caller.
  vl::sec::Sid GetCallerSid() const;
  const vl::sec::SecurityDescriptor& GetSecurityDescriptor() const { return m_sd; }

  static const vl::sec::GenericMapping s_genericMapping;  // read 9, write 0x1B, execute 0x20000, all 0xF0000

 protected:
  // Runs CreateDefaultSecurityDescriptor; a failure leaves the object denying everything.
  HRESULT InitSecurityDescriptor();
  // Appends an access-allowed entry to the DACL. E_INVALIDARG for an invalid SID (and
  // the object then denies everything); E_NOT_VALID_STATE once a build step has failed.
  HRESULT AddAllowedAce(const vl::sec::Sid& sid, DWORD mask);
  // Replaces the DACL (owner and group stay).
  HRESULT SetDacl(const vl::sec::Acl& dacl);
  // Deliberately no DACL: every access is granted.
  void SetNoDacl();

 private:
  enum class DaclState { NotBuilt, Built, NoDacl, Failed };
  HRESULT CheckToken(const vl::sec::Token& token, const vl::sec::Sid* principalSelf, DWORD desired);
  void SetCallerSid(const vl::sec::Sid& sid);

  vl::sec::SecurityDescriptor m_sd;
  DaclState m_daclState = DaclState::NotBuilt;
  mutable std::mutex m_callerLock;  // guards m_callerSid only; checks run concurrently
  vl::sec::Sid m_callerSid;
};

// Security attributes with a DACL granting one SID an access mask: owner and group from
// the process token, handle not inheritable. Result() is the outcome of construction;
// on failure lpSecurityDescriptor is null.
class CSecurityAttributesSpecialDacl : public SECURITY_ATTRIBUTES {
 public:
  CSecurityAttributesSpecialDacl(const vl::sec::Sid& sid, DWORD mask);
  CSecurityAttributesSpecialDacl(const CSecurityAttributesSpecialDacl&) = delete;
  CSecurityAttributesSpecialDacl& operator=(const CSecurityAttributesSpecialDacl&) = delete;
  HRESULT Result() const { return m_hr; }
  const vl::sec::SecurityDescriptor& Descriptor() const { return m_sd; }

 private:
  vl::sec::SecurityDescriptor m_sd;
  HRESULT m_hr = E_FAIL;
};

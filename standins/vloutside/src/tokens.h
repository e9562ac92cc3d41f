// The outside services' token manager (IVLAuthTokenManager, IVLAuthTokenManagerEx).
//
// Token types are those registered under HKLM kAuthTokensKey (each a key named by the
// type with "TokenName", "TokenFlag", "TokenCapability", "PreBootName", and a subkey named
// by the token's class whose default value is its module's full path), in the key's
// order. A type with a module is hosted: the module is loaded by that path and the token
// created through its DllGetClassObject, as the token host does; its calls go to the
// token (users by SID, names of other types translated by the host's name translator);
// a token once created answers for its type until the component ends.
// A type without a module keeps its enrolments in the store: a user's enrolment record
// for the type (the enrolment input) and the type's settings. Rules for these: a user's
// record is read and changed only by that user (the account a call acts for), the system
// account and administrators; settings are written only by the system account and
// administrators (E_ACCESSDENIED). A type nobody registered is
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
//
// The test build adds scripted token types (vloutside/fake.h), which come first in the
// enumeration and answer from their script.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"
#include "vlinterfaces/authtoken.h"
#include "vlinterfaces/outside.h"
#include "vloutside/fake.h"
#include "vlplatform/comptr.h"

namespace vloutside {

struct TokenAnswer {
  HRESULT result = S_OK;
  std::string data;
  ULONG value = 1;
  bool scripted = false;
};

// What the token manager needs of the component.
class TokenSite {
 public:
  virtual ~TokenSite() = default;
  // Records the call (history, journal) and gives its scripted answer, or S_OK unscripted.
  virtual TokenAnswer Record(const std::string& method, const std::string& args) = 0;
  // The user of an authentication context the caller may use.
  virtual HRESULT ContextUser(ULONG handle, std::u16string& user, ULONG& nameType) = 0;
  // Whether the acting account may read or change the records of the user.
  virtual bool MayActFor(const WCHAR* user, ULONG nameType) = 0;
  virtual bool ActorPrivileged() = 0;
  // The store key of a user, and the acting account's own.
  virtual std::string KeyOf(const WCHAR* user, ULONG nameType) = 0;
  virtual std::string ActorKey() = 0;
  virtual Store& Db() = 0;
};

// A conversation of continuous authentication on a context (IVLContinuousAuth).
class Conversation {
 public:
  virtual ~Conversation() = default;
  // S_OK accepted, another success code: go on; reply: CoTaskMem bytes.
  virtual HRESULT Continue(const CRYPTOAPI_BLOB* message, CRYPTOAPI_BLOB* reply) = 0;
};
// Continue or End without a conversation, or after its last step.
constexpr HRESULT kNoConversation = HRESULT_FROM_WIN32(5023);  // ERROR_INVALID_STATE
// The conversation of a token type. script (test build): its steps "<hex HRESULT>=<reply>"
// separated by ';', one per Continue. No service converses for a type yet: E_NOTIMPL.
HRESULT NewConversation(const GUID& token, const std::string* script, std::unique_ptr<Conversation>& out);

class TokenManager {
 public:
  explicit TokenManager(TokenSite& site) : m_site(site) {}
  ~TokenManager();

  HRESULT EnumTokens(IUnknown** tokens);
  HRESULT GetTokenName(const GUID* token, VLAuthTokenName* name);
  HRESULT GetTokenInfo(const GUID* token, VLAuthTokenInfo* info);
  HRESULT SetSetting(const GUID* token, ULONG id, const CRYPTOAPI_BLOB* value);
  HRESULT GetSetting(const GUID* token, ULONG id, CRYPTOAPI_BLOB* value);
  HRESULT Enroll(const GUID* token, ULONG handle, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output);
  HRESULT Export(const GUID* token, ULONG value, CRYPTOAPI_BLOB* output);
  HRESULT Import(const GUID* token, ULONG value, const CRYPTOAPI_BLOB* input);
  HRESULT IsEnrolled(const GUID* token, const WCHAR* user, ULONG nameType);
  HRESULT Delete(const GUID* token, ULONG handle, const WCHAR* user, ULONG nameType);
  HRESULT Passthrough(const GUID* token, ULONG command, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output);
  // A hosted token's verification of a context's user (the token's Match): S_OK and the
  // token's first output, or E_NOTIMPL for a type that is not hosted.
  HRESULT Authenticate(const GUID* token, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* input,
                       CRYPTOAPI_BLOB* output);

  // Scripted token types of the test build (replaced; order of first setting kept).
  HRESULT SetScripted(const GUID& type, const OutsideTokenType& spec);
  void ClearScripted();
  // Releases the hosted tokens (the modules stay loaded).
  void Release();

 private:
  struct Kind;
  // What answers for a type: scripted (test build), hosted, or store-kept.
  HRESULT Find(const GUID& type, Kind& kind);
  // Records the call: its scripted failure, else Find.
  HRESULT Start(const std::string& method, const std::string& args, const GUID& type, Kind& kind);
  HRESULT Hosted(const GUID& type, const std::u16string& clsid, const std::u16string& path,
                 vl::ComPtr<IVLAuthTokenLocal>& token);
  HRESULT Sid(const WCHAR* user, ULONG nameType, std::u16string& sid);

  TokenSite& m_site;
  std::mutex m_lock;
  std::deque<std::pair<GUID, OutsideTokenType>> m_scripted;  // references stay valid
  std::map<std::string, vl::ComPtr<IVLAuthTokenLocal>> m_hosted;
};

}  // namespace vloutside

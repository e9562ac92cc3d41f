// The test build of the outside-services stand-in (libvloutsidefake.so, vloutside.h):
// the same component, which the tests also script, through IVLOutsideFake (a
// QueryInterface on the host), and whose history of calls, with the caller token in
// force, they read. Only this build answers IVLOutsideFake.
//
// The user database, identification and server answer from the store; a script entry of
// one of their methods makes it fail with the scripted code (a successful script changes
// nothing; Query's data, when not empty, is the reply's bytes). Methods: GetUser,
// CheckDatabase, IdentifyUser, Identify, GetServerByDomainName, GetServerByUserName, Query,
// MayEnroll, Save, Delete, Verify, FetchRecords, DeleteTokenEx, EnumData, GetDataTimeStamp,
// ImportData. Save and Delete take user credentials signed with the
// server user's key; a Delete without credentials is allowed when the account it acts
// for (the thread's impersonation token, else the caller) is the user, an administrator
// or the system account.
// IVLServerPoke::Poke, IVLAppPolicy::PolicyChanged and the server objects' GetInfo
// ("ServerSettings", args "<user> <names>") answer with their script's result. Application
// data (IVLAppDataNotify): Subscribe ("SubscribeAppData <path>", a scripted failure
// refuses) records the account it acts for with a cookie that is never 0 and keeps the
// event descriptor; only that account or the system account may Unsubscribe
// (E_ACCESSDENIED; an unknown cookie E_INVALIDARG), which closes the descriptor.
// The client API's interfaces below answer from their scripts:
//
// Authentication contexts (IVLOperationList) are bound to the account that opened them:
// FindContext, CloseContext and every call on a context's operation object
// (IVLAuthOperation) answer only that account and the system account; anybody else
// gets HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), as for an unknown handle.
// Scripted data and values of the methods that hand out more than bytes:
//   GetInfo                verified mask = value; policies = data, comma-separated hex
//   GetLastAuthentication  data "<user>:<secret>", value
//   GetRecord              user kind = value (one item)
//   ReadSecrets            data: the comma-separated names it refuses (E_ACCESSDENIED)
//   GetCredentials         data: the credentials (default "cred:<attribute name>")
//   AuthenticateToken      args "<handle> <type> <input hex>"; data: the output. Without
//                          a script a hosted token verifies the context's user (E_NOTIMPL
//                          for other types)
//   ContinuousBegin        args "<handle> <type> <message hex>" (IVLContinuousAuth::Begin);
//                          a scripted success opens a conversation whose steps are the
//                          data, "<hex HRESULT>=<reply>" separated by ';', one per Continue
//                          (recorded "ContinuousStep <handle> <message hex>"); after the last
//                          one, and without a conversation, Continue and End (recorded
//                          "ContinuousEnd <handle>") answer HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
//                          Unscripted: E_NOTIMPL (no service converses yet). Answer(
//                          IID_IVLContinuousAuth, false) makes the operations refuse the
//                          interface.
//   EnumUserSids           a scripted success other than S_OK hands out no enumerator;
//                          "UserEnumNext" makes its Next answer the result from position value
// User objects keep attribute values and secrets (IVLUserSecrets, and
// IVLAuthOperationSecrets of a context of that user) in the store (vloutside.h);
// a missing one is HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND). GetAttribute,
// GetAttributeEx, PutAttribute, SecretExists, WriteSecret and DeleteSecret fail with a
// scripted failure.
//
// Authentication domains, one-time passwords and full-volume encryption: without a
// script the stand-in's own behaviour (vloutside.h); with one, its result and:
//   EnumDomains, EnumUsers data: the comma-separated names (none for no data); a success
//                          other than S_OK of EnumUsers hands out no enumerator
//   EnumNext               every enumerator handed out while it stands answers its result,
//                          without a name, from position value on
//   GetDomainStatus        value: the state
//   SetDomainStatus        args "<domain> <state>"; data: the message (none for no data)
//   AddUser, DeleteUser    args "<domain> <user> <type>"
//   EnrollOTP, GetOTP      args "<handle> <request>"; data: the string handed out
//   DeleteOTP, IsRegistered
//   GetApplicationName     data: the name; IVLOTPApplication is answered only once a test
//                          installs it (Answer), also after Reset
//   SetSetting2, SetSetting3  args: the value; stored as what GetSetting0 and GetSetting1
//                          read (0x80070002 before the first write)
//   GetMasterKey           data: the key (none: an empty key); unscripted, a random key of
//                          the component. Never recorded.
//
// Endpoints (IVLEndpointRegistry): RegisterEndpoint (args "<session> <endpoint>") keeps
// one endpoint per session, a later one replacing it; UnregisterEndpoint (args
// "<session>") removes it, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when the session has
// none; a scripted failure refuses either.
//
// Scripting: in the test process through IVLOutsideFake (a QueryInterface on the host);
// in a host child through the registry, read at Init from HKLM kFakeScriptKey:
//   "Hold"  REG_SZ   a method whose calls wait until Term (or IVLOutsideFake::Unhold)
// With VL_OUTSIDE_JOURNAL set, each call and each Init/Term is also appended to that file
// as one line:
//   <method> <arguments> caller=<uid|-> thread=<uid|-> session=<id|-> -> 0x<HRESULT>
//   <method> held               (a held call that has arrived)
//   Init / Term listening=<0|1> (whether the host's RPC endpoint still listens at Term)
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vlcommon/cryptblob.h"
#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"
#include "vloutside/vloutside.h"

inline constexpr CLSID CLSID_VLOutsideFake = CLSID_VLOutside;
inline constexpr char16_t kFakeScriptKey[] = u"SOFTWARE\\Veltrane\\Tests\\Outside";
// History keeps the newest calls up to this many.
inline constexpr size_t kOutsideHistoryLimit = 10000;

struct OutsideCall {
  std::string method;  // "ExportUser", "Passthrough", "OpenContext", ...
  std::string args;    // the arguments as text, e.g. "alice 1 7"
  HRESULT result = S_OK;
  uid_t caller = static_cast<uid_t>(-1);  // the RPC caller of the call in progress
  uid_t thread = static_cast<uid_t>(-1);  // the thread's impersonation token
  DWORD session = 0xFFFFFFFF;             // the caller's session
};

// A user of the server. Templates are encoded, unprotected VL_BIO_SAMPLE templates by
// finger; a finger mask of 0 is the mask of the templates. The template version travels
// as the templates record's time: a FILETIME of whole seconds.
struct OutsideServerUser {
  DWORD userKind = 2;
  uint64_t templateVersion = 1;
  std::map<LONG, std::string> templates;
  std::string payload, publicKey, data;
  DWORD fingerMask = 0;
  HRESULT mayEnroll = S_OK;
  // Token records by credential type ("{GUID}" in upper case) and record name; kept in
  // memory (not in the store file) and answered by FetchRecords.
  std::map<std::string, std::map<std::u16string, std::string>> records;
};

// A scripted token type of the token manager (IVLAuthTokenManager, IVLAuthTokenManagerEx).
// Its calls are recorded as "Token<Method>" with "<type> ..." arguments (TokenDelete:
// "<type> <handle> <user> <name type>", the user of the context for a handle) and answer:
//   EnumTokens     scripted types first, in the order they were first set; a script
//                  "TokenEnumNext" makes the enumerators' Next answer its result, without
//                  a type, from position value on
//   GetTokenName   name, nameValue; GetTokenInfo: name, flag, capability, preBootName
//   Get/SetSetting settings by id (a missing one 0x80070002); SetSetting stores
//   IsEnrolled     enrolled by user as given (S_FALSE for another); Enroll sets S_OK for the
//                  context's user and answers enrollOutput
//   Export         exportData; Import records its input
//   Delete         deleteResults by user (S_OK for another); a success forgets enrolled
//   Passthrough    passthrough by command ({result, answer}); other commands E_NOTIMPL
// A script of the method ("TokenIsEnrolled", ...) that fails answers its failure first.
struct OutsideTokenType {
  std::u16string name;
  ULONG nameValue = 0;
  uint64_t flag = 0;
  DWORD capability = 0;
  std::u16string preBootName;
  std::map<ULONG, std::string> settings;
  std::map<std::u16string, HRESULT> enrolled;
  std::string enrollOutput;
  std::string exportData;
  std::map<std::u16string, HRESULT> deleteResults;
  std::map<ULONG, std::pair<HRESULT, std::string>> passthrough;
};

struct IVLOutsideFake : IUnknown {
  VL_INTERFACE_ID("D92792EF-C235-4D85-BE7D-0B51D4B34D71");
  // The next calls of method return result; a successful one hands out data (and value
  // for the methods with an out value). Without a script a method returns S_OK with
  // "<method>:<first argument>" as its data and 1 as its value.
  virtual HRESULT Script(const char* method, HRESULT result, const std::string& data, ULONG value) = 0;
  // Whether the host gets the interface iid from this component (default: every one).
  virtual HRESULT Answer(REFIID iid, bool answer) = 0;
  // Calls of method wait from now on until Unhold (or Term); an empty name holds none.
  virtual HRESULT Hold(const char* method) = 0;
  // Waits until n calls are held; S_OK, or HRESULT_FROM_WIN32(WAIT_TIMEOUT) after ms.
  virtual HRESULT WaitHeld(ULONG n, DWORD ms) = 0;
  // Lets the held calls go on and holds no more.
  virtual HRESULT Unhold() = 0;
  virtual HRESULT History(std::vector<OutsideCall>& calls) = 0;
  // Forgets scripts, history and answers.
  virtual HRESULT Reset() = 0;
  // What the server holds for a user (replaced); GetServerByUserName gives a server
  // object for such a user.
  virtual HRESULT SetServerUser(const WCHAR* user, ULONG nameType, const OutsideServerUser& spec) = 0;
  // The store file's path.
  virtual HRESULT StorePath(std::string& path) = 0;
  // The settings of a user's server object (IVLServerSettings, replaced): by name (case
  // does not matter), the DER form of the CVLVariant value. A name without a value is
  // answered HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
  virtual HRESULT SetServerSettings(const WCHAR* user, ULONG nameType,
                                    const std::map<std::u16string, std::string>& values) = 0;
  // Signals the event of every subscription of the item path (IVLAppDataNotify);
  // signalled receives how many.
  virtual HRESULT SignalAppData(const WCHAR* path, ULONG* signalled) = 0;
  // The endpoints registered with IVLEndpointRegistry, by session.
  virtual HRESULT Endpoints(std::map<ULONG, std::u16string>& endpoints) = 0;
  // A scripted token type (replaced); Reset forgets them.
  virtual HRESULT SetTokenType(const GUID& type, const OutsideTokenType& spec) = 0;

 protected:
  ~IVLOutsideFake() = default;
};

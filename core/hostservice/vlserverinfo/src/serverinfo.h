// CServerInfo: the policy provider, a system component aggregated by the host object.
//
// Values are answered from the calling user's own policy key (three per-user names), then
// from the merged value map (Group Policy under HKLM SOFTWARE\Policies\Veltrane\Ostrel,
// the workgroup documents and the cache file), then from HKLM
// SOFTWARE\Veltrane\Policies, then from its Default subkey. The map is loaded lazily by the
// first GetInfo. Writes go to the local machine key and are audited through the event log.
//
// Linux choices: the caller's policy key is SOFTWARE\Policies\Veltrane\Ostrel below
// HKEY_USERS\<caller SID> (the registry's HKEY_CURRENT_USER is the process's own user); the
// Group Policy entry points are the platform's machine policy section and refresh
// notification (vlplatform/grouppolicy.h).
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlcommon/commodule.h"
#include "vlcommon/eventlog.h"
#include "vlcommon/hostinterfaces.h"
#include "vlcommon/secure.h"
#include "vlcommon/sysutil.h"
#include "vlinterfaces/authpolicy.h"
#include "vlinterfaces/policynames.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/comobj.h"
#include "vlplatform/comptr.h"
#include "vlplatform/grouppolicy.h"
#include "vlplatform/registry.h"
#include "vlplatform/threadpool.h"
#include "vlplatform/text.h"

namespace vlsi {

inline constexpr char16_t kGpoKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
inline constexpr char16_t kUserPolicyKey[] = u"SOFTWARE\\Policies\\Veltrane\\Ostrel";
inline constexpr char16_t kLocalKey[] = u"SOFTWARE\\Veltrane\\Policies";
inline constexpr char16_t kDefaultKey[] = u"SOFTWARE\\Veltrane\\Policies\\Default";
inline constexpr char16_t kLocalAppKey[] = u"SOFTWARE\\Veltrane\\Policies\\Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}";
inline constexpr char16_t kLogonKey[] = u"SOFTWARE\\Veltrane\\Applications\\Logon";
inline constexpr char16_t kCachedInfoKey[] = u"SOFTWARE\\Veltrane\\Applications\\Logon\\CachedInfo";
inline constexpr char16_t kProprietaryKey[] = u"SOFTWARE\\Veltrane\\Client\\Configuration\\ProprietarySettings\\";
inline constexpr char16_t kAuthPoliciesSubkey[] = u"AuthenticationPolicies";
inline constexpr char16_t kCacheFileName[] = u"svinfo.cch";

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kBadType = static_cast<HRESULT>(0x8007000D);
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80070032);
constexpr HRESULT kCallRejected = static_cast<HRESULT>(0x80010001);  // RPC_E_CALL_REJECTED

// Audit event identifiers.
constexpr DWORD kEvSetOk = 0x0110040B;
constexpr DWORD kEvSetFailed = 0x8110040A;
constexpr DWORD kEvDeleteOk = 0x01100409;
constexpr DWORD kEvDeleteFailed = 0x81100408;

// A value held inside the provider (the value map, the change map).
struct StoredValue {
  DWORD type = VL_VALUE_NONE;
  std::u16string str;            // 2
  uint64_t num = 0;              // 4 (low 32 bits), 10
  std::vector<uint8_t> blob;     // 8
  std::vector<StoredValue> arr;  // 11

  static StoredValue Dword(DWORD v) {
    StoredValue s;
    s.type = VL_VALUE_DWORD;
    s.num = v;
    return s;
  }
  static StoredValue Qword(uint64_t v) {
    StoredValue s;
    s.type = VL_VALUE_QWORD;
    s.num = v;
    return s;
  }
  static StoredValue String(std::u16string v) {
    StoredValue s;
    s.type = VL_VALUE_STRING;
    s.str = std::move(v);
    return s;
  }
};

using ValueMap = std::map<std::u16string, StoredValue, vl::LessNoCase>;

// Value helpers (values.cpp).
// Copies a stored value into a request value (CoTaskMem); 0x80070032 for other types than
// string, DWORD, QWORD and array, 0x8007000E when memory runs out.
HRESULT CopyValue(const StoredValue& from, VL_SERVER_VALUE& to);
StoredValue ToStored(const VL_SERVER_VALUE& v);
// Old value first: an old type other than 2, 4, 10, 11 counts as equal.
bool ValuesEqual(const VL_SERVER_VALUE& a, const VL_SERVER_VALUE& b);
bool ValuesEqual(const StoredValue& a, const StoredValue& b);
// The value as trace and audit text: the secret mask for secret-holding names.
std::u16string ValueText(std::u16string_view name, const VL_SERVER_VALUE& v);
std::u16string ShownString(std::u16string_view name, std::u16string_view text);
// True when name is the logon application's prefix followed by a backslash and an
// authentication-policy name; bare receives that name.
bool BareAuthName(std::u16string_view name, std::u16string_view& bare);

// Group Policy binding: the first LoadLib binds the platform's four entry points.
struct GpoPointers {
  bool hLib = false;
  VLPolicySection* (*EnterCriticalPolicySection)(BOOL) = nullptr;
  BOOL (*LeaveCriticalPolicySection)(VLPolicySection*) = nullptr;
  BOOL (*RegisterGPNotification)(vl::Event*, BOOL) = nullptr;
  BOOL (*UnregisterGPNotification)(vl::Event*) = nullptr;
  bool LoadLib();
};

// Change notification (notify.cpp). Filter F matches name N (case-insensitively) when F is
// empty, equal to N, or one is a key path of the other.
bool FilterMatches(std::u16string_view filter, std::u16string_view name);

// Registry forms of the authentication policies (gpo.cpp).
HRESULT LoadAuthPolicyGPO(const vl::RegKey& root, std::u16string_view name, StoredValue& out);
// Adds the writes of one authentication policy to batch; E_INVALIDARG for types below 3,
// 5 to 10 and above 11.
HRESULT SaveAuthPolicyGPO(vl::RegBatch& batch, vl::RegHive hive, std::u16string_view keyPath, std::u16string_view name,
                          const StoredValue& value);
// Adds the writes of the whole map to batch; entries that cannot be written are traced
// and passed over.
HRESULT SavePolicies(const ValueMap& map, vl::RegBatch& batch, vl::RegHive hive, std::u16string_view keyPath);
// Appends the value of one registry value converted by the resolution table; S_OK,
// 0x80070002 (absent) or 0x8007000D (type).
HRESULT ReadRegistryValue(const vl::RegKey& key, std::u16string_view valueName, VL_SERVER_VALUE& out);

// The policy cache file (cache.cpp): the entry list (DER SEQUENCE OF ANY of one OCTET
// STRING per entry of type 2, 4, 10 or 11) followed by the MD5 digest of the list.
std::string CacheFilePath();
// The whole file for map; empty when no entry can be written.
std::vector<uint8_t> EncodeCacheFile(const ValueMap& map);
// Replaces map by the entries of a whole file: NTE_BAD_SIGNATURE for a digest mismatch,
// 0x8007000D for a file of 16 bytes or fewer (map unchanged either way); a list that does
// not decode empties map.
HRESULT DecodeCacheFile(const std::vector<uint8_t>& file, ValueMap& map);
// Writes map to path (the previous file is replaced only by a complete new one); S_FALSE
// when the map is empty and the file was deleted.
HRESULT SaveCacheFile(const ValueMap& map, const std::string& path);

class CServerInfo : public CVLSecureObject,
                    public vl::ComClass<CServerInfo, IVLComponentInit, IVLServerInfo2, IVLServerInfoExt,
                                        IVLAuthenticationPolicyEx, IVLServerInfoNotify> {
 public:
  VL_REGISTER_SYS_COMPONENT(CLSID_ServerInfo, u"CServerInfo")

  CServerInfo();
  ~CServerInfo() override;

  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT CreateDefaultSecurityDescriptor() override;

  // IVLComponentInit
  HRESULT Init() override;
  HRESULT Term() override;
  // IVLServerInfo
  HRESULT GetInfo(DWORD count, VL_SERVER_INFO_EX* items) override;
  HRESULT GetItemLong(const WCHAR* name, LONG* value) override;
  HRESULT GetItemString(const WCHAR* name, WCHAR** value) override;
  HRESULT SetItemLong(const WCHAR* name, LONG value) override;
  HRESULT SetItemString(const WCHAR* name, const WCHAR* value) override;
  // IVLServerInfo2
  HRESULT DeleteItem(const WCHAR* name) override;
  HRESULT SetItem(const WCHAR* name, const VL_SERVER_VALUE* value) override;
  // IVLServerInfoNotify (notify.cpp)
  HRESULT RegisterNotification(const WCHAR* filter, IVLInfoChangeCallback* callback, DWORD* cookie) override;
  HRESULT UnregisterNotification(DWORD cookie) override;
  // IVLServerInfoExt (workgroup.cpp)
  HRESULT SetWorkgroupPolicies(DWORD reserved, IUnknown* reservedContext) override;
  HRESULT CopyWorkgroupPoliciesLocally(const WCHAR* xml) override;
  // IVLAuthenticationPolicyEx (authpolicy.cpp)
  HRESULT GetUserLogonPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) override;
  HRESULT GetSessionPolicyList(DWORD* count, uint64_t** rules) override;
  HRESULT GetUserSessionPolicyList(const WCHAR* userName, DWORD nameType, DWORD* count, uint64_t** rules) override;
  HRESULT IsAdmin(const WCHAR* userName, DWORD nameType) override;

  // Reads one workgroup document into a value map (workgroup.cpp).
  class CExtXMLPolicyReader;

  // Loading (gpo.cpp).
  void Initialize(bool loadAndNotify);
  void LoadMachineAll(bool enterCriticalSection);
  void InsertGPOValues(const std::u16string& subKey);

 private:
  HRESULT GetTyped(const WCHAR* name, DWORD type, VL_SERVER_VALUE& out);
  // Resolution (resolve.cpp).
  void ResolveOne(VL_SERVER_INFO_EX& item);
  HRESULT ReadCurrentUserValue(VL_SERVER_INFO_EX& item, const vl::sec::Sid& user);
  HRESULT GetMachineValue(VL_SERVER_INFO_EX& item);
  HRESULT GetRegistryValue(const char16_t* keyPath, VL_SERVER_INFO_EX& item);
  // One plain value of an open policy key into the request; found gives the status found.
  HRESULT ReadPlainValue(const vl::RegKey& key, std::u16string_view valueName, HRESULT found, VL_SERVER_INFO_EX& item);
  HRESULT LoadAuthPolicyFromKey(vl::RegHive root, std::u16string_view keyPath, std::u16string_view name,
                                StoredValue& out);

  // Writes (writes.cpp).
  void LogServerInfoResult(HRESULT hr, const WCHAR* name, DWORD oldValue, DWORD newValue);
  void LogServerInfoResult2(HRESULT hr, DWORD okId, DWORD failId, const WCHAR* name, const WCHAR* oldText,
                            const WCHAR* newText);
  HRESULT ReadOld(const WCHAR* name, VL_SERVER_VALUE& out, HRESULT& status);

  // The policy cache file (cache.cpp).
  HRESULT Load();
  HRESULT Save();

  // Change notification (notify.cpp).
  struct CNotificationSubscriber {
    std::u16string filter;
    vl::ComPtr<IVLInfoChangeCallback> callback;
    DWORD cookie = 0;
    HRESULT Notify(DWORD count, VL_SERVER_INFO_EX* previous, VL_SERVER_INFO_EX* current) const;
  };
  bool Subscribe();
  void Unsubscribe();
  static void GPOWaitCallback(void* context, BOOLEAN timedOut);
  void GPOThreadProc();
  HRESULT NotifyAllSubscribers();
  HRESULT NotifySubscriber(const CNotificationSubscriber& subscriber);
  HRESULT NotifyLocalPolicyChange(const WCHAR* name);
  // The subscribers in cookie order, each holding its own reference.
  std::vector<CNotificationSubscriber> SubscriberSnapshot();
  // The machine chain's answer for name into item (its name is the caller's).
  HRESULT LookUpCurrent(const WCHAR* name, VL_SERVER_INFO_EX& item);
  // Workgroup documents (workgroup.cpp): kind 1 PluginData, 2 GpoData, 3 QrixData.
  void LoadWorkgroupSettings(int kind);
  void LoadWorkgroupAuthPolicies(int kind);

  // Authentication policy (authpolicy.cpp): each fills value and returns the lookup's
  // status.
  HRESULT GetUserLogonPolicy(const WCHAR* userName, DWORD nameType, VL_SERVER_VALUE* value);
  HRESULT GetSessionPolicy(VL_SERVER_VALUE* value);
  HRESULT GetUserSessionPolicy(const WCHAR* userName, DWORD nameType, VL_SERVER_VALUE* value);
  // One name through the machine chain (the merged map, the local and default keys).
  HRESULT LookupMachine(const WCHAR* name, VL_SERVER_VALUE* value);
  // The machine value for administrators or for users, once the common value is absent.
  HRESULT LookupByRole(bool admin, const WCHAR* adminName, const WCHAR* userName, VL_SERVER_VALUE* value);

  GpoPointers m_gpo;
  ValueMap m_map;
  ValueMap m_changes;
  std::map<DWORD, CNotificationSubscriber> m_subscribers;
  std::unique_ptr<vl::Event> m_gpoEvent;
  WAIT_HANDLE m_gpoWait = nullptr;
  bool m_initialized = false;
  bool m_subscribed = false;
  bool m_terminating = false;
  std::u16string m_computerName;
  std::mutex m_logLock;  // the event-log client keeps per-call state: one event at a time
  CVLLogEx m_log;
};

}  // namespace vlsi

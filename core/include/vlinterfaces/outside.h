// Interfaces of the host object answered by components outside the client API: the user
// database, authentication operations and server services. Strings and blobs they
// return are CoTaskMem memory the caller frees.
//
// Declared in full: the interfaces their callers use (the client API's managers, the
// fingerprint operations, the host's name translator). The others are named by their IID
// until their callers exist.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

#include "vlcommon/cryptblob.h"
#include "vlinterfaces/authtoken.h"
#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"
#include "vlplatform/com.h"
#include "vlplatform/guid.h"
#include "vlplatform/types.h"

// Export form of users; the export interface decides who may export.
struct IVLUserExport : IUnknown {
  VL_INTERFACE_ID("9B4C3BE0-A176-46C8-B4CB-93D99C59E8E0");
  // One user; exported receives CoTaskMem bytes.
  virtual HRESULT ExportUser(const WCHAR* user, ULONG nameType, ULONG value, CRYPTOAPI_BLOB* exported) = 0;
  // All users; result receives the interface's own 32-bit value.
  virtual HRESULT ExportAllUsers(ULONG value, ULONG* result, CRYPTOAPI_BLOB* exported) = 0;

 protected:
  ~IVLUserExport() = default;
};

// The host's token manager. Strings and blobs it hands out are CoTaskMem memory.
struct VLAuthTokenName {
  WCHAR* name;
  ULONG value;
};

struct IVLAuthTokenManager : IUnknown {
  VL_INTERFACE_ID("73A6410F-20B3-46A3-9A30-806B9A870F19");
  // An object that answers IEnumGUID over the token types.
  virtual HRESULT EnumTokens(IUnknown** tokens) = 0;
  virtual HRESULT GetTokenName(const GUID* token, VLAuthTokenName* name) = 0;
  virtual HRESULT SetSetting(const GUID* token, ULONG id, const CRYPTOAPI_BLOB* value) = 0;
  virtual HRESULT GetSetting(const GUID* token, ULONG id, CRYPTOAPI_BLOB* value) = 0;
  virtual HRESULT Enroll(const GUID* token, ULONG handle, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output) = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Export(const GUID* token, ULONG value, CRYPTOAPI_BLOB* output) = 0;
  virtual HRESULT Import(const GUID* token, ULONG value, const CRYPTOAPI_BLOB* input) = 0;
  virtual HRESULT IsEnrolled(const GUID* token, const WCHAR* user, ULONG nameType) = 0;
  virtual HRESULT Delete(const GUID* token, ULONG handle, const WCHAR* user, ULONG nameType) = 0;
  // A token-specific request (command) with its input; the answer in output.
  virtual HRESULT Passthrough(const GUID* token, ULONG command, const CRYPTOAPI_BLOB* input,
                              CRYPTOAPI_BLOB* output) = 0;

 protected:
  ~IVLAuthTokenManager() = default;
};

// The token manager's description of a token type (its thirteenth entry after IUnknown):
// the caller frees the strings (VlFreeAuthTokenInfo).
struct IVLAuthTokenManagerEx : IVLAuthTokenManager {
  VL_INTERFACE_ID("82BBD015-6305-4806-9D8A-20B670D78422");
  virtual HRESULT Reserved14() = 0;
  virtual HRESULT GetTokenInfo(const GUID* token, VLAuthTokenInfo* info) = 0;  // 15

 protected:
  ~IVLAuthTokenManagerEx() = default;
};

// The fingerprint token type, and its request for the user's enrolled fingers (input: the
// user-name record {BMPString name, INTEGER name type}; answer: {version 2, count, count
// times {GUID, finger mask}}).
inline constexpr GUID VL_FINGERPRINT_TOKEN = vl::GuidLiteral("13646B11-6C11-42AD-990F-5737E38F41D8");
constexpr ULONG VL_FPTOKEN_ENROLLED_FINGERS = 0x13;

namespace vloutside {

// User database.
inline constexpr IID IID_IVLUsers = vl::GuidLiteral("4AF5CC8B-5ADD-418D-B52D-BAA8BA055ABB");
inline constexpr IID IID_IVLUserAccounts = vl::GuidLiteral("C1721A66-6B7E-4EF4-979A-CD5B158103EB");
inline constexpr IID IID_IVLUserRecord = vl::GuidLiteral("1727BC69-D018-4E65-AF52-57A6931BF3D0");
inline constexpr IID IID_IVLUserAttributes = vl::GuidLiteral("B9321F4E-4670-45ED-B97C-225C38328C70");
inline constexpr IID IID_IVLUserAttributesEx = vl::GuidLiteral("19FEE182-7EA8-408E-9056-947256B56E6D");
inline constexpr IID IID_IVLUserSecrets = vl::GuidLiteral("2B02C266-9D45-44FD-AE9F-DD193B11ADE6");
inline constexpr IID IID_IVLUserData = vl::GuidLiteral("B1944C17-1798-45D9-B1A2-1C2317164623");
inline constexpr IID IID_IVLIdentification = vl::GuidLiteral("C9ED6B10-896B-47E6-B462-A801E89D5CE9");
inline constexpr IID IID_IVLAuthDomains = vl::GuidLiteral("61BCCC52-B599-4809-8943-C1CF274F1F23");
inline constexpr IID IID_IVLAuthDomainUsers = vl::GuidLiteral("F36672AC-681C-430D-95DB-17D27A12282E");
inline constexpr IID IID_IVLPolicySettings = vl::GuidLiteral("A6577FF8-3C9E-4BF7-BA98-A956EE2D4920");

// Authentication operations and server services.
inline constexpr IID IID_IVLOperationList = vl::GuidLiteral("42018A99-084A-4C04-A656-0199F468C93E");
inline constexpr IID IID_IVLAuthOperation = vl::GuidLiteral("B6B880CC-C907-4128-B462-4B6D826D7E86");
inline constexpr IID IID_IVLAuthOperationSecrets = vl::GuidLiteral("FCEF3625-267C-4FEE-8374-86D70575A522");
inline constexpr IID IID_IVLAuthOperationPayload = vl::GuidLiteral("F0554DF6-AA61-4192-BB67-7CBACE00464A");
inline constexpr IID IID_IVLContinuousAuth = vl::GuidLiteral("941C79A5-A5FB-4EB2-932C-27CE67656529");
inline constexpr IID IID_IVLAuthTokenManager = vl::GuidLiteral("73A6410F-20B3-46A3-9A30-806B9A870F19");
inline constexpr IID IID_IVLAuthTokenManagerEx = vl::GuidLiteral("82BBD015-6305-4806-9D8A-20B670D78422");
inline constexpr IID IID_IVLOTPOperation = vl::GuidLiteral("432CD3F2-2754-4A08-B704-E01AB895A436");
inline constexpr IID IID_IVLOTPRegistration = vl::GuidLiteral("3492CED1-7558-4E06-AAC8-370D9074DAEA");
inline constexpr IID IID_IVLOTPApplication = vl::GuidLiteral("A654ACE5-F095-41C2-98CE-856F81670202");
inline constexpr IID IID_IvlhostprocConnections2 = vl::GuidLiteral("4D8AD38C-5F02-47E0-8533-567A2050212F");
inline constexpr IID IID_IVLServerSettings = vl::GuidLiteral("237DB363-234B-42C3-A4B8-F7DBF2613EB7");
inline constexpr IID IID_IVLServerPoke = vl::GuidLiteral("26E9A173-3342-4A55-B404-FBB4E7B4CBB0");
inline constexpr IID IID_IVLAppPolicy = vl::GuidLiteral("5AA3B06C-C2DC-4853-9100-7E9115EC3313");
inline constexpr IID IID_IVLAppDataNotify = vl::GuidLiteral("01D5A8F4-29F9-4AEE-B6E6-F4849877C4E0");
inline constexpr IID IID_IVLEndpointRegistry = vl::GuidLiteral("2A57DA0F-EB12-436B-B7EE-DA3AFE538B21");
inline constexpr IID IID_IVLFullVolumeEncryption = vl::GuidLiteral("23F463F0-8602-4F5B-8763-FD37EDA61EB1");

}  // namespace vloutside

// ---- Authentication contexts, the last authentication, user accounts -------------------
// The host's list of open authentication contexts. An unknown or closed handle, and a
// handle the caller may not use, fail with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
struct IVLOperationList : IUnknown {
  VL_INTERFACE_ID("42018A99-084A-4C04-A656-0199F468C93E");
  virtual HRESULT OpenContext(const WCHAR* user, ULONG nameType, ULONG* handle) = 0;
  virtual HRESULT CloseContext(ULONG handle) = 0;
  // The context's operation object.
  virtual HRESULT FindContext(ULONG handle, IUnknown** operation) = 0;

 protected:
  ~IVLOperationList() = default;
};

// What an operation object tells of its context.
struct IVLAuthOperation : IUnknown {
  VL_INTERFACE_ID("B6B880CC-C907-4128-B462-4B6D826D7E86");
  // Level 1: user (CoTaskMem), name type, verified credentials, the policy-applies value,
  // a GUID, and count policies in a CoTaskMem array.
  virtual HRESULT GetInfo(WCHAR** user, LONG* nameType, uint64_t* verified, ULONG* policyApplies, GUID* guid,
                          ULONG* count, uint64_t** policies) = 0;
  // Any other level, as CoTaskMem bytes.
  virtual HRESULT GetLevelInfo(ULONG level, CRYPTOAPI_BLOB* info) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT AuthenticateOSL(ULONG value) = 0;
  // Verifies a credential of a token type into the context; output: CoTaskMem bytes.
  virtual HRESULT AuthenticateToken(const GUID* token, const CRYPTOAPI_BLOB* input, CRYPTOAPI_BLOB* output) = 0;

 protected:
  ~IVLAuthOperation() = default;
};

// A conversation of several exchanges on a context's operation (queried on the
// operation object): Begin opens it for a token type with the first message; each
// Continue answers S_OK (accepted), another success code (go on, the reply is the next
// input's question) or a failure; End closes it. Replies are CoTaskMem bytes.
struct IVLContinuousAuth : IUnknown {
  VL_INTERFACE_ID("941C79A5-A5FB-4EB2-932C-27CE67656529");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Begin(const GUID* token, const CRYPTOAPI_BLOB* message) = 0;        // 10
  virtual HRESULT Continue(const CRYPTOAPI_BLOB* message, CRYPTOAPI_BLOB* reply) = 0;  // 11
  virtual HRESULT End() = 0;                                                           // 12

 protected:
  ~IVLContinuousAuth() = default;
};

// Authentication domains.
struct IVLAuthDomains : IUnknown {
  VL_INTERFACE_ID("61BCCC52-B599-4809-8943-C1CF274F1F23");
  // An enumerator answering IEnumString.
  virtual HRESULT EnumDomains(IUnknown** enumerator) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT GetDomainStatus(const WCHAR* domain, DWORD* state) = 0;
  virtual HRESULT SetDomainStatus(const WCHAR* domain, const DWORD* state, WCHAR** message) = 0;
  // The user (CoTaskMem), a value and the secret (CoTaskMem) of the last authentication.
  virtual HRESULT GetLastAuthentication(WCHAR** user, ULONG* value, CRYPTOAPI_BLOB* secret) = 0;

 protected:
  ~IVLAuthDomains() = default;
};

// The user database's record of a user: CoTaskMem strings, the user kind (2 and 3: a
// user kept on the server), and count items in a CoTaskMem array.
struct VL_USER_ACCOUNT_ITEM {
  BYTE reserved1[24];
  WCHAR* name;
  BYTE reserved2[8];
  WCHAR* value;
};
struct VL_USER_ACCOUNT_RECORD {
  WCHAR* text[4];
  BYTE reserved[28];
  DWORD userKind;
  DWORD itemCount;
  DWORD reserved2;
  VL_USER_ACCOUNT_ITEM* items;
};
static_assert(sizeof(VL_USER_ACCOUNT_ITEM) == 48);
static_assert(offsetof(VL_USER_ACCOUNT_ITEM, name) == 24);
static_assert(offsetof(VL_USER_ACCOUNT_ITEM, value) == 40);
static_assert(sizeof(VL_USER_ACCOUNT_RECORD) == 80);
static_assert(offsetof(VL_USER_ACCOUNT_RECORD, userKind) == 60);
static_assert(offsetof(VL_USER_ACCOUNT_RECORD, itemCount) == 64);
static_assert(offsetof(VL_USER_ACCOUNT_RECORD, items) == 72);

// Frees the strings, the items and the list, and zeroes the record.
inline void VlFreeUserAccountRecord(VL_USER_ACCOUNT_RECORD& r) {
  for (WCHAR*& s : r.text) CoTaskMemFree(std::exchange(s, nullptr));
  for (DWORD i = 0; r.items && i < r.itemCount; ++i) {
    CoTaskMemFree(r.items[i].name);
    CoTaskMemFree(r.items[i].value);
  }
  CoTaskMemFree(r.items);
  r = VL_USER_ACCOUNT_RECORD{};
}

struct IVLUserAccounts : IUnknown {
  VL_INTERFACE_ID("C1721A66-6B7E-4EF4-979A-CD5B158103EB");
  // The user object.
  virtual HRESULT GetUser(const WCHAR* user, ULONG nameType, IUnknown** userObject) = 0;
  // second: passed on as the caller gave it.
  virtual HRESULT CreateUser(const WCHAR* user, ULONG nameType, const WCHAR* second, IUnknown** userObject) = 0;

 protected:
  ~IVLUserAccounts() = default;
};

// A user object's record.
struct IVLUserRecord : IUnknown {
  VL_INTERFACE_ID("1727BC69-D018-4E65-AF52-57A6931BF3D0");
  virtual HRESULT GetRecord(VL_USER_ACCOUNT_RECORD* record) = 0;

 protected:
  ~IVLUserRecord() = default;
};

// ---- User database, user objects, identification, server ----------------------------
// Entry numbers count a method table from 0 (IUnknown takes 0 to 2); ReservedN keeps the
// table of an entry no caller uses. Out blobs are CoTaskMem bytes the caller frees.

// A user object's interfaces (from IVLUsers::GetUser).
struct IVLUsers : IUnknown {
  VL_INTERFACE_ID("4AF5CC8B-5ADD-418D-B52D-BAA8BA055ABB");
  virtual HRESULT GetUser(const WCHAR* user, ULONG nameType, IUnknown** userObject) = 0;  // 3
  virtual HRESULT Reserved4() = 0;
  // An object answering IEnumString over the SID strings of every user of the database.
  virtual HRESULT EnumUserSids(IUnknown** enumerator) = 0;  // 5
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  // Whether the database is usable (the callers pass an empty name and 0).
  virtual HRESULT CheckDatabase(const WCHAR* user, ULONG nameType) = 0;  // 8

 protected:
  ~IVLUsers() = default;
};

// Named data items of a user; the flags of entries 5 and 6 are kept with the item.
struct IVLUserData : IUnknown {
  VL_INTERFACE_ID("B1944C17-1798-45D9-B1A2-1C2317164623");
  virtual HRESULT GetDataContent(const WCHAR* item, CRYPTOAPI_BLOB* data) = 0;                         // 3
  virtual HRESULT SetDataContent(const WCHAR* item, const CRYPTOAPI_BLOB* data) = 0;                   // 4
  virtual HRESULT GetDataContentEx(const WCHAR* item, ULONG flags, CRYPTOAPI_BLOB* data) = 0;          // 5
  virtual HRESULT SetDataContentEx(const WCHAR* item, ULONG flags, const CRYPTOAPI_BLOB* data) = 0;    // 6
  virtual HRESULT DeleteData(const WCHAR* item) = 0;                                                   // 7

 protected:
  ~IVLUserData() = default;
};

// The item names of a user, beside the items.
struct IVLUserData2 : IVLUserData {
  VL_INTERFACE_ID("67E02C00-FF06-4CB1-8898-CBF65820219F");
  using VlBaseInterface = IVLUserData;  // objects answer the base IID too (comobj.h)
  // An object answering IEnumString over the item names.
  virtual HRESULT EnumData(IUnknown** enumerator) = 0;  // 8

 protected:
  ~IVLUserData2() = default;
};

// Items as the server keeps them: each with the time stamp of its last write.
struct IVLUserData3 : IVLUserData2 {
  VL_INTERFACE_ID("3F1AB908-3CD1-4EC3-90CE-D59D96427128");
  using VlBaseInterface = IVLUserData2;
  // The FILETIME of the item's last write (0x80070002 without the item).
  virtual HRESULT GetDataTimeStamp(const WCHAR* item, FILETIME* time) = 0;  // 9
  virtual HRESULT Reserved10() = 0;
  // Stores an item received from the server.
  virtual HRESULT ImportData(const WCHAR* item, const CRYPTOAPI_BLOB* data) = 0;  // 11

 protected:
  ~IVLUserData3() = default;
};

// Templates per finger (0..9), each an encoded VL_BIO_SAMPLE.
struct IVLUserFingerprints : IUnknown {
  VL_INTERFACE_ID("839B8B98-6619-4719-982C-894F64413630");
  virtual HRESULT GetFingerprint(LONG finger, CRYPTOAPI_BLOB* templ) = 0;         // 3
  virtual HRESULT SetFingerprint(LONG finger, const CRYPTOAPI_BLOB* templ) = 0;   // 4
  virtual HRESULT GetFingerMask(DWORD* mask) = 0;                                 // 5
  virtual HRESULT DeleteFingerprint(LONG finger) = 0;                             // 6
  // Drops every cached fingerprint template.
  virtual HRESULT DropFingerprints() = 0;                                         // 7

 protected:
  ~IVLUserFingerprints() = default;
};

struct IVLUserPayload : IUnknown {
  VL_INTERFACE_ID("760D00D8-95AA-46C0-94D7-E39EE44F0FFC");
  virtual HRESULT GetPayload(CRYPTOAPI_BLOB* payload) = 0;        // 3
  virtual HRESULT SetPayload(const CRYPTOAPI_BLOB* payload) = 0;  // 4

 protected:
  ~IVLUserPayload() = default;
};

// The version of the cached templates, and their replacement by the server's templates
// record: an encoded VL_DATABASE_DATA (records.h) whose time, as a 64-bit value, is the
// version and whose data is a SEQUENCE OF {INT finger, OCTET STRING encoded template}.
struct IVLUserTemplateVersion : IUnknown {
  VL_INTERFACE_ID("AB92A6EF-F25F-4B36-AA3D-8C4052FBBD43");
  virtual HRESULT GetTemplateVersion(uint64_t* version) = 0;        // 3
  virtual HRESULT SetTemplates(const CRYPTOAPI_BLOB* record) = 0;   // 4

 protected:
  ~IVLUserTemplateVersion() = default;
};

struct IVLUserKeys : IUnknown {
  VL_INTERFACE_ID("37145C68-3079-4615-BB8C-A7C6EC74908D");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  // The cached public key; empty when none.
  virtual HRESULT GetPublicKey(CRYPTOAPI_BLOB* key) = 0;        // 5
  virtual HRESULT SetPublicKey(const CRYPTOAPI_BLOB* key) = 0;  // 6

 protected:
  ~IVLUserKeys() = default;
};

struct IVLUserPublicKey : IUnknown {
  VL_INTERFACE_ID("65EC09F1-F0BC-43FC-902E-1E432F3B586F");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT GetPublicKey(CRYPTOAPI_BLOB* key) = 0;  // 5

 protected:
  ~IVLUserPublicKey() = default;
};

struct IVLUserAccount : IUnknown {
  VL_INTERFACE_ID("91841F40-9A5C-40A8-A956-5EBD14350A1C");
  // The caller frees the record (VlFreeUserAccountRecord).
  virtual HRESULT GetAccount(VL_USER_ACCOUNT_RECORD* record) = 0;  // 3

 protected:
  ~IVLUserAccount() = default;
};

// User kinds of VL_USER_ACCOUNT_RECORD.
constexpr DWORD VL_USER_KIND_LOCAL = 1;
constexpr DWORD VL_USER_KIND_SERVER = 2;
constexpr DWORD VL_USER_KIND_SERVER_CACHED = 3;

// Told of users whose cached data changed.
struct IVLUserCache : IUnknown {
  VL_INTERFACE_ID("0E29DF90-9D8F-4605-8435-C1EE6924348B");
  // 1 asks the caller to hand the user object to AddUser.
  virtual HRESULT UserChanged(const WCHAR* user, ULONG nameType) = 0;  // 3
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT AddUser(IUnknown* userObject) = 0;  // 5

 protected:
  ~IVLUserCache() = default;
};

struct IVLUserCacheReset : IUnknown {
  VL_INTERFACE_ID("86C56342-68A8-4E46-83EA-DDE9D915AB1E");
  // Discards the user's cached data (value: the callers pass 0).
  virtual HRESULT ResetUser(ULONG value, const WCHAR* user, ULONG nameType) = 0;  // 3

 protected:
  ~IVLUserCacheReset() = default;
};

// Result of an identification; the callers read the name, its type and the count.
struct VL_IDENTIFICATION_RESULT {
  WCHAR* user;        // CoTaskMem
  DWORD nameType;
  DWORD finger;       // the matched finger, -1 when none
  DWORD score;
  DWORD count;        // identified users
  BYTE reserved[48];
};
static_assert(sizeof(VL_IDENTIFICATION_RESULT) == 72);
static_assert(offsetof(VL_IDENTIFICATION_RESULT, nameType) == 8);
static_assert(offsetof(VL_IDENTIFICATION_RESULT, count) == 20);

inline void VlFreeIdentificationResult(VL_IDENTIFICATION_RESULT& r) {
  CoTaskMemFree(std::exchange(r.user, nullptr));
  r = VL_IDENTIFICATION_RESULT{};
}

// Identification: feature sets are encoded, protected VL_BIO_SAMPLE records as a capture
// stores them.
struct IVLIdentification : IUnknown {
  VL_INTERFACE_ID("C9ED6B10-896B-47E6-B462-A801E89D5CE9");
  // Whether the user belongs to the kiosk group; info receives CoTaskMem bytes.
  virtual HRESULT IsMember(const WCHAR* user, ULONG nameType, CRYPTOAPI_BLOB* info) = 0;  // 3
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  // Among the named user's fingers.
  virtual HRESULT IdentifyUser(const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* features,
                               VL_IDENTIFICATION_RESULT* result) = 0;  // 6
  // Among all users.
  virtual HRESULT Identify(ULONG count, const CRYPTOAPI_BLOB* features, VL_IDENTIFICATION_RESULT* result) = 0;  // 7

 protected:
  ~IVLIdentification() = default;
};

// The data type of IVLServerData::SetServerData.
inline constexpr GUID VL_SERVER_DATA_TYPE = vl::GuidLiteral("DE4BABD1-6466-4022-B9C4-02F5D50AF1DA");

struct IVLServerData : IUnknown {
  VL_INTERFACE_ID("640F03FB-259D-4867-8EFA-911C8922EA07");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  virtual HRESULT Reserved12() = 0;
  virtual HRESULT Reserved13() = 0;
  // The server's data blob of a user, with the user's payload.
  virtual HRESULT SetServerData(const GUID* dataType, const WCHAR* user, ULONG nameType,
                                const CRYPTOAPI_BLOB* payload, const CRYPTOAPI_BLOB* data,
                                CRYPTOAPI_BLOB* out) = 0;  // 14

 protected:
  ~IVLServerData() = default;
};

// An open authentication operation's payload: the payload of the user it authenticated;
// any other user fails.
struct IVLAuthOperationPayload : IUnknown {
  VL_INTERFACE_ID("F0554DF6-AA61-4192-BB67-7CBACE00464A");
  virtual HRESULT GetPayload(const WCHAR* user, ULONG nameType, CRYPTOAPI_BLOB* payload) = 0;  // 3
  // The credentials the context holds for a key (an attribute's name as its UTF-16 bytes
  // with the NUL).
  virtual HRESULT GetCredentials(const CRYPTOAPI_BLOB* key, CRYPTOAPI_BLOB* credentials) = 0;  // 4

 protected:
  ~IVLAuthOperationPayload() = default;
};

// No server can be reached (GetServerByUserName).
constexpr HRESULT VL_E_SERVER_UNREACHABLE = MakeHResult(0xC1100413);

struct IvlhostprocConnections2 : IUnknown {
  VL_INTERFACE_ID("4D8AD38C-5F02-47E0-8533-567A2050212F");
  // S_OK with a server object (answering IVLNameTranslator) when a server serves the DNS
  // domain; any other non-negative result: no server reachable. *reserved is not used.
  virtual HRESULT GetServerByDomainName(const WCHAR* dnsDomain, IUnknown** server, DWORD* reserved) = 0;  // 3
  // S_OK with the user's server object; another success value when the user has no
  // server; VL_E_SERVER_UNREACHABLE. serverTime (may be null) receives the connection's
  // time stamp.
  virtual HRESULT GetServerByUserName(const WCHAR* user, DWORD nameType, IUnknown** server,
                                      FILETIME* serverTime) = 0;  // 4

 protected:
  ~IvlhostprocConnections2() = default;
};

// The fingerprint credential type, the first argument of every IVLServerCredentials call.
inline constexpr GUID VL_FP_CREDENTIAL_TYPE = vl::GuidLiteral("AC184A13-60AB-40E5-A514-E10F777EC2F9");

// A server object's credential calls.
struct IVLServerCredentials : IUnknown {
  VL_INTERFACE_ID("A9B1A812-E5CA-4543-A0AE-BF7B8A9F49DC");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  // The finger-mask reply: SEQUENCE OF {UINT version 1, UINT finger mask}.
  virtual HRESULT Query(const GUID* type, const WCHAR* user, ULONG nameType, CRYPTOAPI_BLOB* reply) = 0;  // 5
  // S_OK: the user may enrol.
  virtual HRESULT MayEnroll(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* data) = 0;  // 6
  // For a token's credential type: list is the record map blob of the records to store,
  // credential the user credentials signed over it (may be empty), data and out scratch.
  virtual HRESULT Save(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* list,
                       const CRYPTOAPI_BLOB* credential, const CRYPTOAPI_BLOB* data, CRYPTOAPI_BLOB* out) = 0;  // 7
  virtual HRESULT Delete(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* credential) = 0;  // 8
  // features: SEQUENCE OF {UINT version 0, TIME capture time, OCTET STRING feature set}.
  // On S_OK the payload, the server's public key, a data blob and the templates record.
  virtual HRESULT Verify(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* features,
                         CRYPTOAPI_BLOB* payload, CRYPTOAPI_BLOB* publicKey, CRYPTOAPI_BLOB* data,
                         CRYPTOAPI_BLOB* templates) = 0;  // 9
  // A credential type's records of a user (a token's records): names is the record-name
  // blob (the record name's or name prefix's UTF-16 with its zero) or, in refresh mode 2,
  // the time-stamp sequence {TIME}. payload: the record, or the record map blob of a
  // prefix. HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) or S_FALSE: the server has none.
  virtual HRESULT FetchRecords(const GUID* type, const WCHAR* user, ULONG nameType, ULONG mode,
                               const CRYPTOAPI_BLOB* names, CRYPTOAPI_BLOB* payload) = 0;  // 10

 protected:
  ~IVLServerCredentials() = default;
};

// A server object's token records.
struct IVLServerTokenManager : IUnknown {
  VL_INTERFACE_ID("14857D12-4514-4A2D-B7FF-9463FF6C94D9");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT Reserved7() = 0;
  virtual HRESULT Reserved8() = 0;
  virtual HRESULT Reserved9() = 0;
  virtual HRESULT Reserved10() = 0;
  virtual HRESULT Reserved11() = 0;
  // Deletes the records named by the record-name blob (a name, or every name with a
  // prefix), with the user credentials signed over no message (may be empty).
  virtual HRESULT DeleteTokenEx(const GUID* type, const WCHAR* user, ULONG nameType, const CRYPTOAPI_BLOB* names,
                                const CRYPTOAPI_BLOB* credentials) = 0;  // 12

 protected:
  ~IVLServerTokenManager() = default;
};

// The server's record of a user: the account record, then its key object (released by
// the caller, VlFreeServerUserRecord).
struct VL_SERVER_USER_RECORD {
  VL_USER_ACCOUNT_RECORD account;
  BYTE reserved[8];
  IUnknown* key;
};
static_assert(sizeof(VL_SERVER_USER_RECORD) == 96);
static_assert(offsetof(VL_SERVER_USER_RECORD, key) == 88);

inline void VlFreeServerUserRecord(VL_SERVER_USER_RECORD& r) {
  VlFreeUserAccountRecord(r.account);
  if (IUnknown* k = std::exchange(r.key, nullptr)) k->Release();
  r = VL_SERVER_USER_RECORD{};
}

struct IVLServerUsers : IUnknown {
  VL_INTERFACE_ID("25FD0221-A334-4B92-87E2-954BB83FB592");
  virtual HRESULT GetUser(const WCHAR* user, ULONG nameType, VL_SERVER_USER_RECORD* record) = 0;  // 3

 protected:
  ~IVLServerUsers() = default;
};

struct IVLServerUserKey : IUnknown {
  VL_INTERFACE_ID("EA4A867B-EA39-419E-9176-3E2B5E31CBA0");
  virtual HRESULT GetKey(CRYPTOAPI_BLOB* key) = 0;  // 3

 protected:
  ~IVLServerUserKey() = default;
};

// ---- User attributes and secrets ------------------------------------------------------
#include "vlinterfaces/secretrequest.h"
#include "vlplatform/variant.h"

// A user object's attributes; the database decides with the credentials what may be
// read or written. Values are VARIANTs the caller owns (out: VariantClear them).
struct IVLUserAttributes : IUnknown {
  VL_INTERFACE_ID("B9321F4E-4670-45ED-B97C-225C38328C70");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT GetAttribute(const WCHAR* name, VARIANT* value) = 0;  // 4
  virtual HRESULT PutAttribute(const WCHAR* name, ULONG flags, const VARIANT* value,
                               const CRYPTOAPI_BLOB* credentials) = 0;  // 5

 protected:
  ~IVLUserAttributes() = default;
};

struct IVLUserAttributesEx : IUnknown {
  VL_INTERFACE_ID("19FEE182-7EA8-408E-9056-947256B56E6D");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT GetAttributeEx(const WCHAR* name, const CRYPTOAPI_BLOB* credentials, VARIANT* value) = 0;  // 6

 protected:
  ~IVLUserAttributesEx() = default;
};

// Whether a user object has a secret: S_OK yes, S_FALSE no.
struct IVLUserSecrets : IUnknown {
  VL_INTERFACE_ID("2B02C266-9D45-44FD-AE9F-DD193B11ADE6");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT SecretExists(const WCHAR* name) = 0;  // 7

 protected:
  ~IVLUserSecrets() = default;
};

// The secrets of a context's user, released under the operation's own rules. ReadSecrets
// fills status and content (CoTaskMem) of each request.
struct IVLAuthOperationSecrets : IUnknown {
  VL_INTERFACE_ID("FCEF3625-267C-4FEE-8374-86D70575A522");
  virtual HRESULT ReadSecrets(ULONG count, VL_SECRET_REQUEST* requests) = 0;      // 3
  virtual HRESULT WriteSecret(const WCHAR* name, const CRYPTOAPI_BLOB* content) = 0;  // 4
  virtual HRESULT DeleteSecret(const WCHAR* name) = 0;                            // 5

 protected:
  ~IVLAuthOperationSecrets() = default;
};

// ---- Server settings, server poke, application policy and application data -----------
#include "vlinterfaces/serverinfo.h"

// A server object's settings: fills in status and value of each item. Strings, blobs and
// arrays it hands out are CoTaskMem memory the caller frees.
struct IVLServerSettings : IUnknown {
  VL_INTERFACE_ID("237DB363-234B-42C3-A4B8-F7DBF2613EB7");
  virtual HRESULT GetInfo(DWORD count, VL_SERVER_INFO_EX* items) = 0;  // 3

 protected:
  ~IVLServerSettings() = default;
};

// Reaching an authentication server for a user: 0 when a server answered.
struct IVLServerPoke : IUnknown {
  VL_INTERFACE_ID("26E9A173-3342-4A55-B404-FBB4E7B4CBB0");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Poke(const WCHAR* user, ULONG nameType) = 0;  // 6

 protected:
  ~IVLServerPoke() = default;
};

// An application's policy changed.
struct IVLAppPolicy : IUnknown {
  VL_INTERFACE_ID("5AA3B06C-C2DC-4853-9100-7E9115EC3313");
  virtual HRESULT PolicyChanged(ULONG value, const WCHAR* name) = 0;  // 3

 protected:
  ~IVLAppPolicy() = default;
};

// Change notification of application-data items. event is a descriptor of the host
// process, an eventfd, which belongs to the component from a successful Subscribe on; the
// component signals it with a non-blocking write of 1. Cookies are never 0.
struct IVLAppDataNotify : IUnknown {
  VL_INTERFACE_ID("01D5A8F4-29F9-4AEE-B6E6-F4849877C4E0");
  virtual HRESULT Subscribe(const WCHAR* path, ULONG event, ULONG* cookie) = 0;  // 3
  virtual HRESULT Unsubscribe(ULONG cookie) = 0;                                 // 4

 protected:
  ~IVLAppDataNotify() = default;
};

// ---- Authentication domains, one-time passwords, full-volume encryption ---------------

// The users of an authentication domain.
struct IVLAuthDomainUsers : IUnknown {
  VL_INTERFACE_ID("F36672AC-681C-430D-95DB-17D27A12282E");
  // S_OK with an enumerator answering IEnumString; another success value when the
  // domain keeps no user list.
  virtual HRESULT EnumUsers(const WCHAR* domain, IUnknown** enumerator) = 0;            // 3
  virtual HRESULT AddUser(const WCHAR* domain, const WCHAR* user, ULONG nameType) = 0;     // 4
  virtual HRESULT DeleteUser(const WCHAR* domain, const WCHAR* user, ULONG nameType) = 0;  // 5

 protected:
  ~IVLAuthDomainUsers() = default;
};

// The one-time-password credential of an authentication context's user (queried on the
// context's operation object). Returned strings are CoTaskMem memory holding secrets:
// the caller wipes them before it frees them.
struct IVLOTPOperation : IUnknown {
  VL_INTERFACE_ID("432CD3F2-2754-4A08-B704-E01AB895A436");
  virtual HRESULT EnrollOTP(const WCHAR* request, WCHAR** result) = 0;  // 3
  virtual HRESULT DeleteOTP(const WCHAR* request) = 0;                  // 4
  virtual HRESULT GetOTP(const WCHAR* request, WCHAR** password) = 0;   // 5

 protected:
  ~IVLOTPOperation() = default;
};

// Whether the one-time-password service is registered on this computer: a success code
// when it is, a failure otherwise.
struct IVLOTPRegistration : IUnknown {
  VL_INTERFACE_ID("3492CED1-7558-4E06-AAC8-370D9074DAEA");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT IsRegistered() = 0;  // 6

 protected:
  ~IVLOTPRegistration() = default;
};

struct IVLOTPApplication : IUnknown {
  VL_INTERFACE_ID("A654ACE5-F095-41C2-98CE-856F81670202");
  virtual HRESULT Reserved3() = 0;
  virtual HRESULT Reserved4() = 0;
  virtual HRESULT Reserved5() = 0;
  virtual HRESULT Reserved6() = 0;
  virtual HRESULT GetApplicationName(WCHAR** name) = 0;  // 7

 protected:
  ~IVLOTPApplication() = default;
};

// The full-volume-encryption component: settings 0 and 1 are read, 2 and 3 written; the
// master key is a secret (CoTaskMem bytes the caller wipes before it frees them).
struct IVLFullVolumeEncryption : IUnknown {
  VL_INTERFACE_ID("23F463F0-8602-4F5B-8763-FD37EDA61EB1");
  virtual HRESULT GetSetting0(WCHAR** value) = 0;            // 3
  virtual HRESULT GetSetting1(WCHAR** value) = 0;            // 4
  virtual HRESULT SetSetting2(const WCHAR* value) = 0;       // 5
  virtual HRESULT SetSetting3(const WCHAR* value) = 0;       // 6
  virtual HRESULT GetMasterKey(CRYPTOAPI_BLOB* key) = 0;     // 7

 protected:
  ~IVLFullVolumeEncryption() = default;
};

// ---- Endpoints of programs in users' sessions -----------------------------------------

// The endpoint a program offers in a terminal session; the registry decides whether a
// second registration replaces the first and who reads them.
struct IVLEndpointRegistry : IUnknown {
  VL_INTERFACE_ID("2A57DA0F-EB12-436B-B7EE-DA3AFE538B21");
  virtual HRESULT RegisterEndpoint(ULONG session, const WCHAR* endpoint) = 0;  // 3
  virtual HRESULT UnregisterEndpoint(ULONG session) = 0;                       // 4

 protected:
  ~IVLEndpointRegistry() = default;
};

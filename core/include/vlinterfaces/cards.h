// Card engine and card/reader provider interfaces, the card and reader records, the card
// constants and the registry keys the engine and its providers share.
//
// Every interface lists its methods in slot order after the three IUnknown slots.
// Strings are BSTRs; buffers a card object hands out are CoTaskMem blocks the receiver
// frees. The engine's own interfaces are answered by the engine object (class VLCEngine);
// the provider-side ones by reader providers, card providers and their card objects.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vlplatform/bstr.h"
#include "vlplatform/com.h"
#include "vlplatform/comobj.h"  // VL_INTERFACE_BASE
#include "vlplatform/msgqueue.h"
#include "vlplatform/paths.h"
#include "vlplatform/session.h"
#include "vlplatform/types.h"

// ---- Records --------------------------------------------------------------------------

constexpr ULONG VL_CARDINFO_VERSION_1 = 1;  // carries the card's UID
constexpr ULONG VL_CARDINFO_VERSION_2 = 2;  // no UID
constexpr ULONG VL_READERINFO_VERSION_1 = 1;
constexpr size_t VL_CARD_UID_SIZE = 64;

struct VL_CARDINFO {
  ULONG ulVersion;
  ULONG ulType;
  ULONG ulSubtype;
  ULONG ulAttributes;
  ULONG ulOptions;
  BYTE UID[VL_CARD_UID_SIZE];
};
static_assert(sizeof(VL_CARDINFO) == 84);
static_assert(offsetof(VL_CARDINFO, ulVersion) == 0);
static_assert(offsetof(VL_CARDINFO, ulType) == 4);
static_assert(offsetof(VL_CARDINFO, ulSubtype) == 8);
static_assert(offsetof(VL_CARDINFO, ulAttributes) == 12);
static_assert(offsetof(VL_CARDINFO, ulOptions) == 16);
static_assert(offsetof(VL_CARDINFO, UID) == 20);

struct VL_READERINFO {
  ULONG ulVersion;
  ULONG Type;
  ULONG ulAttributes;
};
static_assert(sizeof(VL_READERINFO) == 12);
static_assert(offsetof(VL_READERINFO, ulVersion) == 0);
static_assert(offsetof(VL_READERINFO, Type) == 4);
static_assert(offsetof(VL_READERINFO, ulAttributes) == 8);

// ---- Constants ------------------------------------------------------------------------

// Card kinds.
constexpr ULONG VL_eCE_CardType_Smart = 1;
constexpr ULONG VL_eCE_CardType_Contactless = 2;
constexpr ULONG VL_eCE_CardType_Proximity = 4;
constexpr ULONG VL_eCE_CardType_Virtual = 16;
// Card attribute bits.
constexpr ULONG VL_eCE_Attribs_Pin = 0x1;
constexpr ULONG VL_eCE_Attribs_UID = 0x2;
constexpr ULONG VL_eCE_Attribs_AlwaysV1 = 0x10;  // the record is always a version 1 record
constexpr ULONG VL_eCE_Attribs_PKI = 0x10000;
constexpr ULONG VL_eCE_Attribs_ReadOnly = 0x80000000;
// Reader attribute bits.
constexpr ULONG VL_eCE_READER_Attribs_PCSC = 0x1;
// Call options.
constexpr ULONG VL_eCE_Options_NoCache = 0x80000000;
constexpr ULONG VL_eCE_Options_Seos = 0x80;
// IVLReaderManager::GetCardReaderInfo options.
constexpr ULONG GETCARDREADERINFO_OPT_NO_CARD_CHECK = 0x1;

// Card-engine event codes.
constexpr LONG VL_eCE_READER_CONNECTED = 1;
constexpr LONG VL_eCE_READER_DISCONNECTED = 2;
constexpr LONG VL_eCE_CARD_PRESENTED = 3;
constexpr LONG VL_eCE_CARD_REMOVED = 4;
constexpr LONG VL_eCE_CARD_READY_EXCLUSIVE = 5;
constexpr LONG VL_eCE_INT_EVENT_1 = -1;
constexpr LONG VL_eCE_INT_EVENT_2 = -2;

// Subscriber groups.
constexpr ULONG VL_SUB_GROUP_HIGH = 1;
constexpr ULONG VL_SUB_GROUP_NORMAL = 2;
constexpr ULONG VL_SUB_GROUP_LOW = 3;
constexpr ULONG VL_SUB_GROUP_PASSIVE = 4;

// The card name a reader provider reports for a card no card provider registered.
inline constexpr char16_t VL_UNKNOWN_CARD[] = u"Unknown Card";
// Data names of the per-reader cache.
inline constexpr char16_t VL_DATA_UID[] = u"CardID";
inline constexpr char16_t VL_DATA_CARDNAME[] = u"CardName";
inline constexpr char16_t VL_DATA_CARDDATA[] = u"CardData";  // a SEOS card's one record
inline constexpr char16_t VL_DATA_PAGE[] = u"Page";
inline constexpr char16_t VL_DATA_SUBTYPE[] = u"Subtype";
inline constexpr char16_t VL_DATA_PIN[] = u"Pin";
// Card commands.
inline constexpr char16_t VL_CARD_COMMAND_ENCRYPT[] = u"Encrypt";
inline constexpr char16_t VL_CARD_COMMAND_DECRYPT[] = u"Decrypt";
inline constexpr char16_t VL_CARD_COMMAND_SIGN[] = u"Sign";
inline constexpr char16_t VL_CARD_COMMAND_VERIFY[] = u"Verify";
inline constexpr char16_t VL_CARD_COMMAND_RESET[] = u"Reset";
inline constexpr char16_t VL_CARD_COMMAND_CLEAR[] = u"Clear";
// The owner name a page written onto a SEOS card puts into its record.
inline constexpr char16_t VL_SEOS_WEB_OWNER[] = u"Unknown, must be WEB enrollment.";
inline constexpr char16_t VL_CACHE_CARDINFO[] = u"$$CardInfo";
inline constexpr char16_t VL_CACHE_ISSUPPORTED[] = u"$$IsSupported";

// ---- Registry -------------------------------------------------------------------------

inline constexpr char16_t VL_CARDS_AND_TOKENS_KEY[] = u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens";
inline constexpr char16_t VL_CARD_PROVIDERS_KEY[] = u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens\\Card Providers";
inline constexpr char16_t VL_READER_PROVIDERS_KEY[] = u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens\\Reader Providers";
inline constexpr char16_t VL_CARD_RDP_KEY[] = u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens\\RDP";

// ---- Class identifiers ----------------------------------------------------------------

inline constexpr CLSID CLSID_VLCEngine = vl::GuidLiteral("68F5BEA2-BD9C-42EE-A152-3DF3F341DE40");
inline constexpr GUID VL_CARDSVC_APPID = vl::GuidLiteral("8C3F7932-5B66-4826-9D6F-952E168213ED");
// The PC/SC reader provider's class.
// The smart-card RPC host component of vlcardclient.
inline constexpr CLSID CLSID_CVLCardRpcHost = vl::GuidLiteral("58F91793-63C8-4DF9-868D-B52B7C365919");
inline constexpr CLSID CLSID_VLPCSCReaderProvider = vl::GuidLiteral("095979BC-CFD5-4321-9CBF-97720FAB3873");
// The other providers' classes (a reader-and-card provider uses one under both keys).
inline constexpr CLSID CLSID_VLFelicaProvider = vl::GuidLiteral("21926FDA-FF30-4183-AC7E-0413DC68499F");
inline constexpr CLSID CLSID_VLLegicProvider = vl::GuidLiteral("EEB0E050-F084-4A35-B613-322FD960755E");
inline constexpr CLSID CLSID_VLRFIDeasProvider = vl::GuidLiteral("0ADAF322-DA66-4BD9-9CC3-1D7923408EF1");
inline constexpr CLSID CLSID_VLHIDCardProvider = vl::GuidLiteral("035E0A62-846E-4EF4-9596-40712F5AA0BA");
inline constexpr CLSID CLSID_VLPKICardProvider = vl::GuidLiteral("96127FCE-A8B1-4D77-BE31-7C4AF27EFBB3");

// ---- Engine name ----------------------------------------------------------------------

namespace vlcards {

// The name for a given kind and session: "vlcardsvc" + "System"/"User" + the session as a
// signed decimal number.
inline std::u16string EngineBaseName(bool system, DWORD session) {
  std::u16string out = system ? u"vlcardsvcSystem" : u"vlcardsvcUser";
  for (char c : std::to_string(static_cast<int32_t>(session))) out += static_cast<char16_t>(c);
  return out;
}
// This process's name, computed afresh from its identity and session; *isSystem (when
// given) tells whether it runs as the system account. The string is the caller's own.
inline std::u16string EngineBaseName(bool* isSystem = nullptr) {
  const bool system = vl::paths::IsSystemAccount();
  if (isSystem) *isSystem = system;
  return EngineBaseName(system, vl::session::ProcessSessionId());
}

// The trace text of a card-engine event code.
inline const char* CardEventText(LONG event) {
  switch (event) {
    case VL_eCE_READER_CONNECTED: return "Reader connected to the computer";
    case VL_eCE_READER_DISCONNECTED: return "Reader disconnected from the computer";
    case VL_eCE_CARD_PRESENTED: return "Card presented to the reader";
    case VL_eCE_CARD_REMOVED: return "Card removed from the reader";
    case VL_eCE_CARD_READY_EXCLUSIVE: return "Card ready (exclusive)";
    case VL_eCE_INT_EVENT_1: return "Select winner process for Multiplexer(internal)";
    case VL_eCE_INT_EVENT_2: return "Ping sleeping subscriber";
    default: return "Unknown";
  }
}

}  // namespace vlcards

// ---- Engine interfaces ----------------------------------------------------------------

struct IVLCEngine : IUnknown {
  VL_INTERFACE_ID("430C99A1-78E5-44EB-9CF8-A6373979AB04");
  virtual HRESULT get_Version(ULONG* ms, ULONG* ls) = 0;
  virtual HRESULT GetCardInfo(BSTR reader, BSTR* cardName, VL_CARDINFO* info) = 0;
  virtual HRESULT GetReaderInfo(BSTR reader, VL_READERINFO* info) = 0;
  virtual HRESULT InitEngine() = 0;
};

// The data on a card. Authentication data is a PIN as zero-terminated UTF-16, its size in
// bytes with the terminator. Output buffers are CoTaskMem blocks the caller frees.
struct IVLCData : IUnknown {
  VL_INTERFACE_ID("ADA477D0-E052-44B5-B195-F95A01DFBE1B");
  virtual HRESULT GetData(BSTR reader, BSTR name, ULONG options, ULONG algorithm, ULONG authSize, BYTE* auth,
                          ULONG* outSize, BYTE** out) = 0;
  virtual HRESULT PutData(BSTR reader, BSTR name, ULONG options, ULONG algorithm, ULONG authSize, BYTE* auth,
                          ULONG size, BYTE* data) = 0;
  virtual HRESULT ProcessData(BSTR reader, BSTR command, ULONG options, ULONG algorithm, ULONG authSize,
                              BYTE* auth, ULONG inSize, BYTE* in, ULONG* outSize, BYTE** out) = 0;
};

// The smart-card RPC host component, created aggregated into the engine object.
struct IVLRpcCardServer : IUnknown {
  VL_INTERFACE_ID("50761FCC-C326-436C-8E4A-8A9EE5D2E9C0");
  virtual HRESULT StartListening() = 0;
  virtual HRESULT StopListening() = 0;
};

struct IVLCInfo : IUnknown {
  VL_INTERFACE_ID("8E3879FE-5AA8-4C99-89EE-F84551EA8C03");
  virtual HRESULT EnumReaders(IEnumString** ppReaders) = 0;
  virtual HRESULT Subscribe(IUnknown* callback, ULONG* cookie) = 0;
  virtual HRESULT Unsubscribe(ULONG cookie) = 0;
  virtual HRESULT SubscribeEx(IUnknown* callback, ULONG processId, ULONG group, ULONG* cookie) = 0;
};

struct IVLReaderManager : IUnknown {
  VL_INTERFACE_ID("72E6CDD9-BD54-4148-A595-64A65759AFF4");
  virtual HRESULT get_Version(ULONG* ms, ULONG* ls) = 0;
  virtual HRESULT get_Vendor(BSTR* vendor) = 0;
  virtual HRESULT GetCardReaderInfo(BSTR reader, ULONG options, BSTR* cardName, ULONG* readerTypes,
                                    ULONG* readerAttributes) = 0;
  virtual HRESULT InitReaderManager() = 0;
  virtual HRESULT InitReaderManagerEx(void* engine) = 0;
  virtual HRESULT AddReaderProvider(BSTR providerId) = 0;
};

struct IVLCardEvent : IUnknown {
  VL_INTERFACE_ID("CDDA7995-166F-4CFB-A25E-F808F6557C60");
  virtual HRESULT FireEvent(LONG event, ULONG regNumber, BSTR reader, BSTR cardName, ULONG options) = 0;
};

struct IVLPnPDevices : IUnknown {
  VL_INTERFACE_ID("D6E25D2F-BBB2-405B-A192-264C4853FDF4");
  virtual HRESULT SubscribeForDeviceChanges(HWND window) = 0;
  virtual HRESULT OnDeviceChanges(BOOL arrival, BSTR deviceName) = 0;
  virtual HRESULT OnDeviceChangesEx(int code, void* broadcastHeader) = 0;
};

struct IVLCardCache : IUnknown {
  VL_INTERFACE_ID("CDE01B61-CB0E-4867-B5EB-CE0EC7A4FA94");
  virtual HRESULT put_CardInfo(BSTR reader, ULONG size, BYTE* info) = 0;
  virtual HRESULT get_CardInfo(BSTR reader, ULONG* size, BYTE** info) = 0;
  virtual HRESULT PutToCache(BSTR reader, BSTR name, ULONG size, BYTE* data) = 0;
  virtual HRESULT GetFromCache(BSTR reader, BSTR name, ULONG* size, BYTE** data) = 0;
};

struct IVLSessions : IUnknown {
  VL_INTERFACE_ID("8A676CAB-7B21-4C65-BF6C-11F4BDE70F0D");
  virtual HRESULT OnSessionChanges(ULONG code, ULONG session) = 0;
};

struct IVLCMux : IUnknown {
  VL_INTERFACE_ID("6FD4A9D3-2387-42BD-9562-65A654F9135E");
  virtual HRESULT SetWinner(ULONG processId) = 0;
  virtual HRESULT SetWinnerReader(BSTR reader) = 0;
};

struct IVLCardManager : IUnknown {
  VL_INTERFACE_ID("E0D6DD7C-F81A-44CA-A8C0-A2E89D2EE875");
  virtual HRESULT get_Version(ULONG* ms, ULONG* ls) = 0;
  virtual HRESULT get_Vendor(BSTR* vendor) = 0;
  virtual HRESULT GetCard(BSTR reader, BSTR cardName, ULONG readerType, ULONG readerAttributes, IUnknown** card) = 0;
  virtual HRESULT InitCardManager() = 0;
  virtual HRESULT InitCardManagerEx(void* engine) = 0;
};

struct IVLCardManagerPnP : IUnknown {
  VL_INTERFACE_ID("7681249C-28BD-4230-8016-B72F4AB0BC67");
  virtual HRESULT FindPnPCardProvider(BSTR reader, BSTR cardName, BSTR* newCardName) = 0;
};

// ---- Reader-provider interfaces -------------------------------------------------------

struct IVLReaderProvider : IUnknown {
  VL_INTERFACE_ID("2BC956F5-9562-4A91-906F-B2041B499752");
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Vendor(BSTR* vendor) = 0;
  virtual HRESULT get_Version(ULONG* ms, ULONG* ls) = 0;
  virtual HRESULT get_ReaderTypes(ULONG* types) = 0;
  virtual HRESULT get_ReaderAttributes(ULONG* attributes) = 0;
  virtual HRESULT Init(IUnknown* engine, ULONG regNumber) = 0;
  virtual HRESULT Terminate() = 0;
};

struct IVLReaderDeviceChange : IUnknown {
  VL_INTERFACE_ID("9D9FA10D-F57D-4229-9A48-EBB5476B47DE");
  virtual HRESULT get_InterfaceDeviceClass(GUID* deviceClass) = 0;
  virtual HRESULT OnDeviceArrival(BSTR deviceName) = 0;
  virtual HRESULT OnDeviceRemoveComplete(BSTR deviceName) = 0;
};

struct IVLSessionChange : IUnknown {
  VL_INTERFACE_ID("74E7ECB0-1819-4B86-8B90-E568135BD4BD");
  virtual HRESULT OnSessionChange(ULONG code, ULONG session) = 0;
};

struct IVLCardChanges : IUnknown {
  VL_INTERFACE_ID("54799582-5784-42C8-AA60-4CED3DA8902C");
  virtual HRESULT OnNewCardArrival(BSTR cardName, ULONG reserved) = 0;
};

struct IVLReaderActivation : IUnknown {
  VL_INTERFACE_ID("E8350F1B-1068-47A6-94FB-FC4C47072098");
  virtual HRESULT Activate(void* reserved) = 0;
  virtual HRESULT Deactivate(void* reserved) = 0;
};

// ---- Card-provider and card interfaces ------------------------------------------------

struct IVLCardProvider : IUnknown {
  VL_INTERFACE_ID("009CA499-421B-4EC4-994E-A4A1ADFB7F7F");
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Vendor(BSTR* vendor) = 0;
  virtual HRESULT get_Version(ULONG* ms, ULONG* ls) = 0;
  virtual HRESULT get_CardTypes(ULONG* types) = 0;
  virtual HRESULT get_CardReaderAttributes(ULONG* attributes) = 0;
  virtual HRESULT get_CardOptions(ULONG* options) = 0;
  virtual HRESULT CreateCard(ULONG readerType, ULONG readerAttributes, BSTR reader, BSTR cardName,
                             IUnknown** card) = 0;
};

struct IVLCardProviderPnP : IUnknown {
  VL_INTERFACE_ID("D43B5AC0-332F-4B3B-B5D6-E387E5284A1F");
  virtual HRESULT AdoptCard(BSTR reader, BSTR* newCardName) = 0;
};

struct IVLSimpleCard : IUnknown {
  VL_INTERFACE_ID("4AC31706-5744-4F81-9421-91ED7F4B46AB");
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Type(ULONG* type) = 0;
  virtual HRESULT get_Attributes(ULONG* attributes) = 0;
  virtual HRESULT get_Options(ULONG* options) = 0;
  virtual HRESULT get_UID(BYTE* uid64) = 0;
};

struct IVLCard : IVLSimpleCard {
  VL_INTERFACE_ID("EE5B5C7F-7E0E-49A7-8116-3B284A54EF8B");
  VL_INTERFACE_BASE(IVLSimpleCard);
  virtual HRESULT GetData(BSTR name, ULONG options, ULONG* size, BYTE** data) = 0;
  virtual HRESULT PutData(BSTR name, ULONG options, ULONG size, BYTE* data) = 0;
  virtual HRESULT ProcessData(BSTR command, ULONG options, ULONG inSize, BYTE* in, ULONG* outSize, BYTE** out) = 0;
  virtual HRESULT Clear(ULONG reserved) = 0;
  virtual HRESULT Reset(ULONG reserved, ULONG size, BYTE* data) = 0;
  virtual HRESULT get_Subtype(ULONG* subtype) = 0;
  virtual HRESULT put_Subtype(ULONG subtype) = 0;
};

struct IVLSecureCard : IVLCard {
  VL_INTERFACE_ID("515D4DC8-0C6A-4CE5-AA7A-C4EDAD3BB028");
  VL_INTERFACE_BASE(IVLCard);
  virtual HRESULT Encrypt(ULONG algorithm, ULONG size, BYTE* data, ULONG* outSize, BYTE** out) = 0;
  virtual HRESULT Decrypt(ULONG algorithm, ULONG size, BYTE* data, ULONG* outSize, BYTE** out) = 0;
  virtual HRESULT Sign(ULONG algorithm, ULONG size, BYTE* data, ULONG* sigSize, BYTE** sig) = 0;
  virtual HRESULT VerifySignature(ULONG algorithm, ULONG size, BYTE* data, ULONG sigSize, BYTE* sig) = 0;
};

struct IVLCardSupport : IUnknown {
  VL_INTERFACE_ID("9320F3C9-4755-4C8E-8728-E73DF7CDD244");
  virtual HRESULT IsSupported() = 0;
};

// PINs travel in the BSTR position as zero-terminated UTF-16 without a length prefix.
struct IVLCardAuth : IUnknown {
  VL_INTERFACE_ID("E05876B6-832D-4D54-8A15-785316324ED8");
  virtual HRESULT Logon(BSTR pin, ULONG flags) = 0;
  virtual HRESULT ChangePIN(BSTR newPin, BSTR oldPin, ULONG flags) = 0;
  virtual HRESULT Logout() = 0;
};

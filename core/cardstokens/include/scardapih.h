// PC/SC access classes of the card modules: one reference-counted table of the resource
// manager's functions per module, three questions about the smart-card service, and a
// helper with one context and at most one card connection plus the card commands the
// providers share (UID, applet selection, PIV/FIDO/PKCS#15 tests).
//
// Compiled into each card module (static library vlscardapi, hidden symbols), so every
// module has its own table, count and lock.
//
// Linux choices:
//   library   libpcsclite.so.1, resolved in the system library folders and loaded by
//             absolute path; SetLibraryNameForTests renames it. The table holds shims with
//             the Windows shapes (UTF-16 names, 32-bit DWORD, 36-byte ATRs) over pcsc-lite;
//             SCARD_AUTOALLOCATE buffers are freed with pfnSCardFreeMemory.
//   cards     SCardListCardsW, SCardIntroduceCardTypeW and SCardGetCardTypeProviderNameW
//             work on HKLM SOFTWARE\Microsoft\Cryptography\Calais\SmartCards of our
//             registry (per card "ATR", "ATRMask", "Crypto Provider"; masked match of an
//             ATR of the same length).
//   state     SCardState answers from SCardStatus (Windows state numbers).
//   started   SCardAccessStartedEvent hands out one manual-reset event per module, set
//             while a context can be established; SCardReleaseStartedEvent drops one use.
//   daemon    a call on an established context whose daemon went away (pcsc-lite:
//             SCARD_F_COMM_ERROR or SCARD_E_NO_SERVICE) answers SCARD_E_SERVICE_STOPPED;
//             a status wait that fails otherwise is followed by one round trip, so a daemon
//             that died as the wait began answers the same. Establishing without a
//             daemon stays SCARD_E_NO_SERVICE. pcsc-lite's codes are the Windows values,
//             except that it answers an unsupported feature with SCARD_E_UNEXPECTED's;
//             that answer passes as it is.
//   service   "SCardSvr": the DWORD "Start" under HKLM
//             SYSTEM\CurrentControlSet\Services\SCardSvr first when present; else
//             systemd's pcscd units (pcscd.service active: running, else stopped; start
//             type 2 when pcscd.socket is enabled, 3 when it is only startable, 4 when
//             masked); StartService starts pcscd.socket. Tests replace the backend with SetServiceBackend.
//   the table and the count are guarded by one lock per module.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vlplatform/bstr.h"
#include "vlplatform/guid.h"
#include "vlplatform/sync.h"
#include "vlplatform/types.h"

// ---- Windows PC/SC types and values ----------------------------------------------------

using SCARDCONTEXT = uintptr_t;
using SCARDHANDLE = uintptr_t;
using LPSCARDCONTEXT = SCARDCONTEXT*;
using LPSCARDHANDLE = SCARDHANDLE*;
using SCARD_EVENT_HANDLE = vl::Waitable*;

struct SCARD_READERSTATEW {
  const WCHAR* szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  BYTE rgbAtr[36];
};
struct SCARD_IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
};

constexpr size_t SCARD_ATR_LENGTH = 36;
constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFF;
constexpr DWORD SCARD_SCOPE_USER = 0;
constexpr DWORD SCARD_SCOPE_SYSTEM = 2;
constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
constexpr DWORD SCARD_SHARE_SHARED = 2;
constexpr DWORD SCARD_SHARE_DIRECT = 3;
constexpr DWORD SCARD_LEAVE_CARD = 0;
constexpr DWORD SCARD_RESET_CARD = 1;
constexpr DWORD SCARD_UNPOWER_CARD = 2;
constexpr DWORD SCARD_EJECT_CARD = 3;
constexpr DWORD SCARD_PROTOCOL_UNDEFINED = 0;
constexpr DWORD SCARD_PROTOCOL_T0 = 1;
constexpr DWORD SCARD_PROTOCOL_T1 = 2;
constexpr DWORD SCARD_PROTOCOL_RAW = 0x10000;
// SCardStatus / SCardState card states.
constexpr DWORD SCARD_UNKNOWN = 0;
constexpr DWORD SCARD_ABSENT = 1;
constexpr DWORD SCARD_PRESENT = 2;
constexpr DWORD SCARD_SWALLOWED = 3;
constexpr DWORD SCARD_POWERED = 4;
constexpr DWORD SCARD_NEGOTIABLE = 5;
constexpr DWORD SCARD_SPECIFIC = 6;
// Reader-state bits.
constexpr DWORD SCARD_STATE_UNAWARE = 0x0;
constexpr DWORD SCARD_STATE_IGNORE = 0x1;
constexpr DWORD SCARD_STATE_CHANGED = 0x2;
constexpr DWORD SCARD_STATE_UNKNOWN = 0x4;
constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x8;
constexpr DWORD SCARD_STATE_EMPTY = 0x10;
constexpr DWORD SCARD_STATE_PRESENT = 0x20;
constexpr DWORD SCARD_STATE_ATRMATCH = 0x40;
constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x80;
constexpr DWORD SCARD_STATE_INUSE = 0x100;
constexpr DWORD SCARD_STATE_MUTE = 0x200;
constexpr DWORD SCARD_STATE_UNPOWERED = 0x400;
constexpr DWORD SCARD_ATTR_ATR_STRING = 0x00090303;
constexpr DWORD SCARD_PROVIDER_PRIMARY = 1;
constexpr DWORD SCARD_PROVIDER_CSP = 2;
constexpr DWORD SCARD_PROVIDER_KSP = 3;
inline constexpr char16_t SCARD_PNP_NOTIFICATION[] = u"\\\\?PnP?\\Notification";

inline constexpr SCARD_IO_REQUEST g_rgSCardT0Pci{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
inline constexpr SCARD_IO_REQUEST g_rgSCardT1Pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
inline constexpr SCARD_IO_REQUEST g_rgSCardRawPci{SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

// Codes the platform header does not carry (the Windows values).
constexpr LONG SCARD_S_SUCCESS_VALUE = 0;
#ifndef SCARD_S_SUCCESS
constexpr HRESULT SCARD_E_INVALID_TARGET = MakeHResult(0x80100005);
constexpr HRESULT SCARD_F_WAITED_TOO_LONG = MakeHResult(0x80100007);
constexpr HRESULT SCARD_E_CANT_DISPOSE = MakeHResult(0x8010000E);
constexpr HRESULT SCARD_E_PROTO_MISMATCH = MakeHResult(0x8010000F);
constexpr HRESULT SCARD_E_INVALID_VALUE = MakeHResult(0x80100011);
constexpr HRESULT SCARD_E_SYSTEM_CANCELLED = MakeHResult(0x80100012);
constexpr HRESULT SCARD_F_COMM_ERROR = MakeHResult(0x80100013);
constexpr HRESULT SCARD_F_UNKNOWN_ERROR = MakeHResult(0x80100014);
constexpr HRESULT SCARD_E_INVALID_ATR = MakeHResult(0x80100015);
constexpr HRESULT SCARD_E_PCI_TOO_SMALL = MakeHResult(0x80100019);
constexpr HRESULT SCARD_E_READER_UNSUPPORTED = MakeHResult(0x8010001A);
constexpr HRESULT SCARD_E_DUPLICATE_READER = MakeHResult(0x8010001B);
constexpr HRESULT SCARD_E_CARD_UNSUPPORTED = MakeHResult(0x8010001C);
constexpr HRESULT SCARD_E_NO_SERVICE = MakeHResult(0x8010001D);
constexpr HRESULT SCARD_E_SERVICE_STOPPED = MakeHResult(0x8010001E);
constexpr HRESULT SCARD_E_UNEXPECTED = MakeHResult(0x8010001F);
constexpr HRESULT SCARD_E_ICC_INSTALLATION = MakeHResult(0x80100020);
constexpr HRESULT SCARD_E_ICC_CREATEORDER = MakeHResult(0x80100021);
constexpr HRESULT SCARD_E_DIR_NOT_FOUND = MakeHResult(0x80100023);
constexpr HRESULT SCARD_E_NO_DIR = MakeHResult(0x80100025);
constexpr HRESULT SCARD_E_WRITE_TOO_MANY = MakeHResult(0x80100028);
constexpr HRESULT SCARD_E_BAD_SEEK = MakeHResult(0x80100029);
constexpr HRESULT SCARD_E_UNKNOWN_RES_MNG = MakeHResult(0x8010002B);
constexpr HRESULT SCARD_E_NO_SUCH_CERTIFICATE = MakeHResult(0x8010002C);
constexpr HRESULT SCARD_E_CERTIFICATE_UNAVAILABLE = MakeHResult(0x8010002D);
constexpr HRESULT SCARD_E_COMM_DATA_LOST = MakeHResult(0x8010002F);
constexpr HRESULT SCARD_E_SERVER_TOO_BUSY = MakeHResult(0x80100031);
constexpr HRESULT SCARD_W_UNSUPPORTED_CARD = MakeHResult(0x80100065);
constexpr HRESULT SCARD_W_UNRESPONSIVE_CARD = MakeHResult(0x80100066);
constexpr HRESULT SCARD_W_UNPOWERED_CARD = MakeHResult(0x80100067);
constexpr HRESULT SCARD_W_RESET_CARD = MakeHResult(0x80100068);
constexpr HRESULT SCARD_W_SECURITY_VIOLATION = MakeHResult(0x8010006A);
constexpr HRESULT SCARD_W_EOF = MakeHResult(0x8010006D);
constexpr HRESULT SCARD_W_CANCELLED_BY_USER = MakeHResult(0x8010006E);
constexpr HRESULT SCARD_W_CARD_NOT_AUTHENTICATED = MakeHResult(0x8010006F);
#endif

// The card list of the resource manager in our registry.
inline constexpr char16_t SCARD_CALAIS_CARDS_KEY[] = u"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";

// ---- The function table ----------------------------------------------------------------

struct SCARD_API_FUNCTIONS_LIST {
  LONG (*pfnSCardEstablishContext)(DWORD dwScope, const void* pvReserved1, const void* pvReserved2,
                                   LPSCARDCONTEXT phContext);
  LONG (*pfnSCardReleaseContext)(SCARDCONTEXT hContext);
  LONG (*pfnSCardListReadersW)(SCARDCONTEXT hContext, const WCHAR* mszGroups, WCHAR* mszReaders, DWORD* pcchReaders);
  LONG (*pfnSCardListCardsW)(SCARDCONTEXT hContext, const BYTE* pbAtr, const GUID* rgquidInterfaces,
                             DWORD cguidInterfaceCount, WCHAR* mszCards, DWORD* pcchCards);
  LONG (*pfnSCardGetStatusChangeW)(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATEW* rgReaderStates,
                                   DWORD cReaders);
  LONG (*pfnSCardCancel)(SCARDCONTEXT hContext);
  LONG (*pfnSCardIntroduceCardTypeW)(SCARDCONTEXT hContext, const WCHAR* szCardName, const GUID* pguidPrimaryProvider,
                                     const GUID* rgguidInterfaces, DWORD dwInterfaceCount, const BYTE* pbAtr,
                                     const BYTE* pbAtrMask, DWORD cbAtrLen);
  LONG (*pfnSCardConnectW)(SCARDCONTEXT hContext, const WCHAR* szReader, DWORD dwShareMode,
                           DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, DWORD* pdwActiveProtocol);
  LONG (*pfnSCardDisconnect)(SCARDHANDLE hCard, DWORD dwDisposition);
  LONG (*pfnSCardState)(SCARDHANDLE hCard, DWORD* pdwState, DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen);
  LONG (*pfnSCardTransmit)(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, const BYTE* pbSendBuffer,
                           DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, BYTE* pbRecvBuffer, DWORD* pcbRecvLength);
  LONG (*pfnSCardBeginTransaction)(SCARDHANDLE hCard);
  LONG (*pfnSCardEndTransaction)(SCARDHANDLE hCard, DWORD dwDisposition);
  LONG (*pfnSCardGetAttrib)(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen);
  LONG (*pfnSCardControl)(SCARDHANDLE hCard, DWORD dwControlCode, const void* lpInBuffer, DWORD cbInBufferSize,
                          void* lpOutBuffer, DWORD cbOutBufferSize, DWORD* lpBytesReturned);
  SCARD_EVENT_HANDLE (*pfnSCardAccessStartedEvent)();
  void (*pfnSCardReleaseStartedEvent)();
  LONG (*pfnSCardFreeMemory)(SCARDCONTEXT hContext, const void* pvMem);
  LONG (*pfnSCardStatusW)(SCARDHANDLE hCard, WCHAR* mszReaderNames, DWORD* pcchReaderLen, DWORD* pdwState,
                          DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen);
  LONG (*pfnSCardGetCardTypeProviderNameW)(SCARDCONTEXT hContext, const WCHAR* szCardName, DWORD dwProviderId,
                                           WCHAR* szProvider, DWORD* pcchProvider);
};
static_assert(sizeof(SCARD_API_FUNCTIONS_LIST) == 20 * sizeof(void*));

// ---- Conversions (also used by the fuzz target) ----------------------------------------

namespace vlscard {

// A UTF-8 multi-string (names each closed by a zero, the list by one more) as UTF-16, and
// back. Bytes after the closing zero are ignored; a list without one ends at the end of
// the bytes. Names that are not valid UTF-8 are dropped.
std::u16string MultiToWide(std::string_view multi);
std::string MultiToNarrow(std::u16string_view multi);
// The names of a UTF-16 multi-string of at most `length` characters.
std::vector<std::u16string> SplitMulti(const WCHAR* multi, size_t length);
// Windows card state (SCARD_ABSENT ... SCARD_SPECIFIC) of pcsc-lite's status bits; a
// powered card with a negotiated protocol is SCARD_SPECIFIC.
DWORD CardStateFromNative(uint32_t nativeBits, DWORD protocol);
// The length of an ATR from its structure, reading at most max bytes; 0 when it does not fit.
size_t AtrLength(const BYTE* atr, size_t max);
// Whether an ATR matches a pattern under a mask (same length; bytes compared under the mask).
bool AtrMatches(const BYTE* atr, size_t atrLength, const BYTE* pattern, const BYTE* mask, size_t patternLength);

// pcsc-lite's view of one reader (event state with its counter in the high word, ATR)
// into a Windows reader state; the ATR length is bounded by the record.
void ToWindowsState(DWORD eventState, const BYTE* atr, DWORD atrLength, SCARD_READERSTATEW& out);

// What the access classes ask about the smart-card service.
class ServiceBackend {
 public:
  virtual ~ServiceBackend() = default;
  virtual DWORD Status(const std::u16string& service) = 0;     // 0 when it cannot be told
  virtual DWORD StartType(const std::u16string& service) = 0;  // 0xFFFFFFFF when unknown
  virtual DWORD Start(const std::u16string& service) = 0;      // Win32 error
};
// Replaces the systemd backend (nullptr: back to it). The backend must outlive its use.
void SetServiceBackend(ServiceBackend* backend);

}  // namespace vlscard

// ---- Access classes --------------------------------------------------------------------

class CSCardAPIHelper {
 public:
  CSCardAPIHelper() = default;
  virtual ~CSCardAPIHelper();
  CSCardAPIHelper(const CSCardAPIHelper&) = delete;
  CSCardAPIHelper& operator=(const CSCardAPIHelper&) = delete;

  static bool LoadAPI();
  static void UnloadAPI();
  static SCARD_API_FUNCTIONS_LIST* GetAPI();
  static LONG RefCount();

  static DWORD GetServiceStatus(const WCHAR* service = nullptr);
  static DWORD GetServiceStartOption(const WCHAR* service = nullptr);
  static DWORD StartService(const WCHAR* service = nullptr);

  // The library name LoadAPI resolves (nullptr: libpcsclite.so.1). Takes effect at the next
  // binding.
  static void SetLibraryNameForTests(const char* soname);

 protected:
  static SCARD_API_FUNCTIONS_LIST* m_pAPIFunctionsList;
  static void* m_hWinSCard;
  static LONG m_lAPIRefCount;
  static bool m_bAPILoaded;
};

class CSCardAPIAdvHelper : public CSCardAPIHelper {
 public:
  CSCardAPIAdvHelper() = default;
  ~CSCardAPIAdvHelper() override;

  bool Initialize();
  void Terminate();
  LONG OpenCard(const WCHAR* reader, DWORD protocols);
  LONG OpenCardEx(const WCHAR* reader, DWORD protocols, DWORD shareMode, bool bForce);
  bool ReleaseCard(bool force);
  void Restart();
  LONG GetATR(BYTE* atr36, DWORD* length = nullptr);
  HRESULT GetCardAndCSPName(WCHAR** cardName, WCHAR** cspName);
  HRESULT GetCardID(BYTE* pbCardId, DWORD* pdwSize);
  HRESULT SelectApplet(const BYTE* aid, BYTE aidLength, int traceLevel);
  bool IsPIVcard();
  bool IsFIDOcard();
  bool IsPKIcard();
  // The status word of a response, little-endian (90 00 is 0x0090); raises
  // SCARD_E_UNEXPECTED as a COM error for fewer than two bytes.
  static WORD CheckResponse(const BYTE* response, DWORD length, bool log);

  SCARDHANDLE CardHandle() const { return m_hCard; }
  SCARDCONTEXT Context() const { return m_hContext; }
  DWORD ActiveProtocol() const { return m_dwActiveProtocol; }
  LONG ConnectCount() const { return m_lConnectCount; }
  BSTR ReaderName() const { return m_bsReaderName; }
  void SetDisposition(DWORD disposition) { m_dwDisposition = disposition; }

 protected:
  SCARDHANDLE m_hCard = 0;
  BSTR m_bsReaderName = nullptr;
  SCARDCONTEXT m_hContext = 0;
  DWORD m_dwActiveProtocol = 0;
  DWORD m_dwShareMode = SCARD_SHARE_SHARED;
  DWORD m_dwDisposition = SCARD_LEAVE_CARD;
  LONG m_lConnectCount = 0;
};

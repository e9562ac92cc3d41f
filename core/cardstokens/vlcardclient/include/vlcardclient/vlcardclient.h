// The smart-card client API of libvlcardclient.so: applications reach the card engine of
// their session over RpcvlcardclientImpl and receive card events through the callback
// transport.
//
// Every export returns an HRESULT (VLSCTerm and VLSCTermEx return nothing). While the
// library is not bound to an engine the card exports return CO_E_INIT_RPC_CHANNEL.
// Buffers handed out are CoTaskMem blocks (CoTaskMemFree); card names are BSTRs
// (SysFreeString).
//
// Binding: a process of the system account binds "vlcardsvcSystem<session>", any other
// "u<uid>/vlcardsvcUser<session>", and only a server of that same account (the system
// account, or the caller's own uid). A client started before its engine waits for the
// engine's start event "<engine name>_StartEvent" and binds when it is set; an event that
// another account made is not waited on.
#pragma once
#include <cstddef>

#include "vlinterfaces/cards.h"
#include "vlplatform/bstr.h"
#include "vlplatform/msgqueue.h"
#include "vlplatform/types.h"

constexpr HRESULT CO_E_INIT_RPC_CHANNEL = static_cast<HRESULT>(0x8000400Au);
constexpr HRESULT SCARD_E_CARD_UNSUPPORTED = static_cast<HRESULT>(0x8010001Cu);
// A process may hold one subscriber of the normal group.
constexpr HRESULT VLSC_E_NORMAL_GROUP_TAKEN = static_cast<HRESULT>(0x80073AE8u);
// A PKI card whose public key cannot be read (not initialised).
constexpr HRESULT VLSC_E_CARD_NOT_INITIALIZED = static_cast<HRESULT>(0x80070FD6u);

// Hash algorithms of VLSCSignEx and VLSCVerifySignatureEx.
constexpr ULONG CALG_MD5 = 0x8003;     // refused: NTE_BAD_ALGID
constexpr ULONG CALG_SHA1 = 0x8004;
constexpr ULONG CALG_SHA_256 = 0x800C;  // what VLSCSign uses

// Card kinds of VL_CARDINFO::ulType and PKI subtypes.
constexpr ULONG VL_eCE_Type_SmartCard = 1;
constexpr ULONG VL_eCE_Type_Contactless = 2;
constexpr ULONG VL_eCE_Type_Proximity = 4;
constexpr ULONG VL_eCE_PKI_SubType_PKCS11 = 1;
constexpr ULONG VL_eCE_PKI_SubType_CSP = 2;

constexpr DWORD VLSC_SUBSCRIPTION_VERSION_MAX = 2;

// Groups 1 to 4 (high, normal, low, passive); 5 to 8 are their exclusive forms, written
// back as 1 to 4. An exclusive subscriber survives VLSCTerm; VLSCTermEx(true) removes it.
struct VLSC_WINDOW_SUBSCRIPTION {
  DWORD dwVersion;
  HWND hWnd;  // receives uMsg with wParam the event code, lParam the reader name
  UINT uMsg;
  ULONG Group;
};
static_assert(sizeof(VLSC_WINDOW_SUBSCRIPTION) == 24);
static_assert(offsetof(VLSC_WINDOW_SUBSCRIPTION, hWnd) == 8);
static_assert(offsetof(VLSC_WINDOW_SUBSCRIPTION, uMsg) == 16);
static_assert(offsetof(VLSC_WINDOW_SUBSCRIPTION, Group) == 20);

extern "C" {
using PFN_VLSC_READER_EVENT = HRESULT (*)(const WCHAR* reader, void* context);
using PFN_VLSC_CARD_PRESENTED = HRESULT (*)(const WCHAR* reader, BSTR cardName, VL_CARDINFO* card, void* context);
}

// Callbacks run on the callback transport's thread; the reader name (null when the event
// carries none), the card name and the record are valid only during the call.
struct VLSC_CALLBACK_SUBSCRIPTION {
  DWORD dwVersion;
  void* pContext;
  PFN_VLSC_READER_EVENT pfnReaderConnected;
  PFN_VLSC_READER_EVENT pfnReaderDisconnected;
  PFN_VLSC_CARD_PRESENTED pfnCardPresented;
  PFN_VLSC_READER_EVENT pfnCardRemoved;
  PFN_VLSC_READER_EVENT pfnCardReady;
  ULONG Group;
};
static_assert(sizeof(VLSC_CALLBACK_SUBSCRIPTION) == 64);
static_assert(offsetof(VLSC_CALLBACK_SUBSCRIPTION, pContext) == 8);
static_assert(offsetof(VLSC_CALLBACK_SUBSCRIPTION, pfnCardReady) == 48);
static_assert(offsetof(VLSC_CALLBACK_SUBSCRIPTION, Group) == 56);

extern "C" {
// Life cycle.
HRESULT VLSCInit(VLSC_WINDOW_SUBSCRIPTION* pSubscription);
void VLSCTerm();
void VLSCTermEx(BYTE bForce);
// Subscriptions.
HRESULT VLSCSubscribe(VLSC_WINDOW_SUBSCRIPTION* pSubscription);
HRESULT VLSCSubscribeCallbacks(VLSC_CALLBACK_SUBSCRIPTION* pSubscription);
HRESULT VLSCSetWinner(ULONG ulWinnerProcess, const WCHAR* szReader);
// Readers and card access.
HRESULT VLSCEnumReaders(ULONG* pnReadersCount, WCHAR** pszReaders);
HRESULT VLSCGetReaderInfo(const WCHAR* szReader, VL_READERINFO* pReaderInfo);
HRESULT VLSCGetCardInfo(const WCHAR* szReader, BSTR* pbsCardName, VL_CARDINFO* pCardInfo);
HRESULT VLSCGetData(const WCHAR* szDataName, const WCHAR* szReader, const WCHAR* szPIN, ULONG cbAlg, BYTE** ppOutData,
                    DWORD* pdwDataSize);
HRESULT VLSCGetDataEx(const WCHAR* szDataName, const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype,
                      ULONG cbOptions, BYTE** ppOutData, DWORD* pdwDataSize);
HRESULT VLSCPutData(const WCHAR* szDataName, const WCHAR* szReader, const WCHAR* szPIN, ULONG cbAlg, const BYTE* pData,
                    DWORD dwDataSize);
HRESULT VLSCInitializeCard(const WCHAR* szReader, const WCHAR* szPIN);
HRESULT VLSCInitializeCardEx(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype);
HRESULT VLSCClearCard(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwCardAttr);
HRESULT VLSCIsCardInitialized(const WCHAR* szReader);
HRESULT VLSCEncrypt(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, const BYTE* pInData,
                    DWORD dwInDataSize, BYTE** ppOutData, DWORD* pdwOutDataSize);
HRESULT VLSCDecrypt(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, const BYTE* pInData,
                    DWORD dwInDataSize, BYTE** ppOutData, DWORD* pdwOutDataSize);
HRESULT VLSCSign(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, const BYTE* pInData, DWORD dwInDataSize,
                 BYTE** ppOutData, DWORD* pdwOutDataSize);
HRESULT VLSCSignEx(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, DWORD dwHashAlg, const BYTE* pInData,
                   DWORD dwInDataSize, BYTE** ppOutData, DWORD* pdwOutDataSize);
HRESULT VLSCVerifySignature();
HRESULT VLSCVerifySignatureEx(const WCHAR* szReader, const WCHAR* szPIN, DWORD dwSubtype, DWORD dwHashAlg,
                              const BYTE* pInData, DWORD dwInDataSize, const BYTE* pSignature, DWORD dwSignatureSize);
HRESULT VLSCAddReaderProvider(const WCHAR* szProvider);
// The user's virtual smart card, enrolled cards and card tokens (E_NOTIMPL for now).
HRESULT VLSC_VSCEnroll(DWORD hOperation, const WCHAR* szPIN, BYTE* pTokenId);
HRESULT VLSC_VSCAuthenticate(DWORD hOperation, const WCHAR* szPIN);
HRESULT VLSC_VSCDestroy(DWORD hOperation);
HRESULT VLSC_VSCIsEnrolled(DWORD hOperation);
HRESULT VLSCGetEnrolledCards(const WCHAR* szUserName, DWORD dwNameType, DWORD dwCardTypes, DWORD* pdwNumber,
                             void** ppCards);
HRESULT VLSCDeleteToken(DWORD hOperation, const BYTE* pTokenId, DWORD dwCardType);
HRESULT VLSCSetTokenNickname();
HRESULT VLSCSetTokenNickname2(DWORD hOperation, const BYTE* pTokenId, const WCHAR* szNickname, DWORD dwCardType);
HRESULT VLSCIsTokenEnrolled(const WCHAR* szReaderName, DWORD cbInData, const BYTE* pbInData, BYTE* pTokenId);
HRESULT VLSCTokenEnroll(DWORD hOperation, const WCHAR* szReaderName, const WCHAR* szNickname, const WCHAR* szPIN,
                        BYTE* pTokenId);
HRESULT VLSCTokenAuthenticate(DWORD hOperation, const WCHAR* szReaderName, const WCHAR* szPIN);
HRESULT VLSCTokenIdentify(const WCHAR* szReaderName, DWORD dwCardOptions, BSTR* pbsUserName);
HRESULT VLSCTokenChangePin(const WCHAR* szReaderName, const WCHAR* szOldPIN, const WCHAR* szNewPIN);
}

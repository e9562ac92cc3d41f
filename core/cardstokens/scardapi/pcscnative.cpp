// The calls into libpcsclite; see pcscnative.h. The only source that includes
// pcsc-lite's header.
#include "pcscnative.h"

#include <PCSC/reader.h>
#include <PCSC/winscard.h>

#include <cstring>
#include <new>

namespace vlpcsc {

namespace {

constexpr uint32_t kWinProtocolRaw = 0x10000;

struct Entries {
  decltype(&::SCardEstablishContext) establish;
  decltype(&::SCardReleaseContext) release;
  decltype(&::SCardIsValidContext) isValid;
  decltype(&::SCardListReaders) listReaders;
  decltype(&::SCardFreeMemory) freeMemory;
  decltype(&::SCardGetStatusChange) getStatusChange;
  decltype(&::SCardCancel) cancel;
  decltype(&::SCardConnect) connect;
  decltype(&::SCardDisconnect) disconnect;
  decltype(&::SCardTransmit) transmit;
  decltype(&::SCardBeginTransaction) begin;
  decltype(&::SCardEndTransaction) end;
  decltype(&::SCardGetAttrib) getAttrib;
  decltype(&::SCardControl) control;
  decltype(&::SCardStatus) status;
  const SCARD_IO_REQUEST* pciT0;
  const SCARD_IO_REQUEST* pciT1;
  const SCARD_IO_REQUEST* pciRaw;
};

Entries g_entries{};
bool g_bound = false;

template <typename T>
bool Take(void* handle, SymbolLookup lookup, const char* name, T& out) {
  out = reinterpret_cast<T>(lookup(handle, name));
  return out != nullptr;
}

int32_t Code(LONG rv) { return static_cast<int32_t>(static_cast<uint32_t>(rv)); }

DWORD ToNativeProtocols(uint32_t p) {
  DWORD out = p & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  if (p & kWinProtocolRaw) out |= SCARD_PROTOCOL_RAW;
  return out;
}
uint32_t FromNativeProtocol(DWORD p) {
  uint32_t out = static_cast<uint32_t>(p & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1));
  if (p & SCARD_PROTOCOL_RAW) out |= kWinProtocolRaw;
  return out;
}

// A list that pcsc-lite allocated, copied out and freed.
int32_t TakeList(uintptr_t context, LONG rv, LPSTR list, DWORD length, std::string& out) {
  out.clear();
  if (rv == SCARD_S_SUCCESS && list) {
    out.assign(list, length);
    g_entries.freeMemory(static_cast<SCARDCONTEXT>(context), list);
  }
  if (rv == SCARD_S_SUCCESS && (out.size() < 2 || out.back() != '\0' || out[out.size() - 2] != '\0')) {
    out.push_back('\0');  // make sure the list is closed
    if (out.size() < 2) out.push_back('\0');
  }
  return Code(rv);
}

}  // namespace

bool Bind(void* handle, SymbolLookup lookup) {
  Entries e{};
  const bool ok = Take(handle, lookup, "SCardEstablishContext", e.establish) &&
                  Take(handle, lookup, "SCardReleaseContext", e.release) &&
                  Take(handle, lookup, "SCardIsValidContext", e.isValid) &&
                  Take(handle, lookup, "SCardListReaders", e.listReaders) &&
                  Take(handle, lookup, "SCardFreeMemory", e.freeMemory) &&
                  Take(handle, lookup, "SCardGetStatusChange", e.getStatusChange) &&
                  Take(handle, lookup, "SCardCancel", e.cancel) && Take(handle, lookup, "SCardConnect", e.connect) &&
                  Take(handle, lookup, "SCardDisconnect", e.disconnect) &&
                  Take(handle, lookup, "SCardTransmit", e.transmit) &&
                  Take(handle, lookup, "SCardBeginTransaction", e.begin) &&
                  Take(handle, lookup, "SCardEndTransaction", e.end) &&
                  Take(handle, lookup, "SCardGetAttrib", e.getAttrib) &&
                  Take(handle, lookup, "SCardControl", e.control) && Take(handle, lookup, "SCardStatus", e.status) &&
                  Take(handle, lookup, "g_rgSCardT0Pci", e.pciT0) && Take(handle, lookup, "g_rgSCardT1Pci", e.pciT1) &&
                  Take(handle, lookup, "g_rgSCardRawPci", e.pciRaw);
  if (!ok) return false;
  g_entries = e;
  g_bound = true;
  return true;
}

void Unbind() {
  g_entries = Entries{};
  g_bound = false;
}

bool Bound() { return g_bound; }

int32_t EstablishContext(uint32_t scope, uintptr_t* context) {
  SCARDCONTEXT c = 0;
  const LONG rv = g_entries.establish(scope, nullptr, nullptr, &c);
  *context = rv == SCARD_S_SUCCESS ? static_cast<uintptr_t>(c) : 0;
  return Code(rv);
}

int32_t ReleaseContext(uintptr_t context) { return Code(g_entries.release(static_cast<SCARDCONTEXT>(context))); }

int32_t IsValidContext(uintptr_t context) { return Code(g_entries.isValid(static_cast<SCARDCONTEXT>(context))); }

int32_t ListReaders(uintptr_t context, std::string& multi) {
  LPSTR list = nullptr;
  DWORD length = SCARD_AUTOALLOCATE;
  const LONG rv = g_entries.listReaders(static_cast<SCARDCONTEXT>(context), nullptr, reinterpret_cast<LPSTR>(&list),
                                        &length);
  return TakeList(context, rv, list, length, multi);
}

int32_t GetStatusChange(uintptr_t context, uint32_t timeoutMs, ReaderState* states, uint32_t count) {
  SCARD_READERSTATE* native = count ? new (std::nothrow) SCARD_READERSTATE[count] : nullptr;
  if (count && !native) return Code(SCARD_E_NO_MEMORY);
  for (uint32_t i = 0; i < count; ++i) {
    native[i] = SCARD_READERSTATE{};
    native[i].szReader = states[i].reader;
    native[i].pvUserData = states[i].user;
    native[i].dwCurrentState = states[i].currentState;
  }
  const LONG rv = g_entries.getStatusChange(static_cast<SCARDCONTEXT>(context), timeoutMs, native, count);
  for (uint32_t i = 0; i < count; ++i) {
    states[i].eventState = static_cast<uint32_t>(native[i].dwEventState);
    const DWORD n = native[i].cbAtr <= MAX_ATR_SIZE ? native[i].cbAtr : 0;
    states[i].atrLength = static_cast<uint32_t>(n);
    memset(states[i].atr, 0, sizeof states[i].atr);
    memcpy(states[i].atr, native[i].rgbAtr, n);
  }
  delete[] native;
  return Code(rv);
}

int32_t Cancel(uintptr_t context) { return Code(g_entries.cancel(static_cast<SCARDCONTEXT>(context))); }

int32_t Connect(uintptr_t context, const char* reader, uint32_t shareMode, uint32_t protocols, uintptr_t* card,
                uint32_t* activeProtocol) {
  SCARDHANDLE h = 0;
  DWORD active = 0;
  const LONG rv =
      g_entries.connect(static_cast<SCARDCONTEXT>(context), reader, shareMode, ToNativeProtocols(protocols), &h, &active);
  *card = rv == SCARD_S_SUCCESS ? static_cast<uintptr_t>(h) : 0;
  *activeProtocol = rv == SCARD_S_SUCCESS ? FromNativeProtocol(active) : 0;
  return Code(rv);
}

int32_t Disconnect(uintptr_t card, uint32_t disposition) {
  return Code(g_entries.disconnect(static_cast<SCARDHANDLE>(card), disposition));
}

int32_t Transmit(uintptr_t card, uint32_t sendProtocol, const uint8_t* send, uint32_t sendLength, uint8_t* receive,
                 uint32_t* receiveLength) {
  const DWORD p = ToNativeProtocols(sendProtocol);
  const SCARD_IO_REQUEST* pci = p == SCARD_PROTOCOL_T0 ? g_entries.pciT0
                                : p == SCARD_PROTOCOL_T1 ? g_entries.pciT1
                                : p == SCARD_PROTOCOL_RAW ? g_entries.pciRaw
                                                         : nullptr;
  SCARD_IO_REQUEST header{p, sizeof(SCARD_IO_REQUEST)};
  if (!pci) pci = &header;
  DWORD n = *receiveLength;
  const LONG rv = g_entries.transmit(static_cast<SCARDHANDLE>(card), pci, send, sendLength, nullptr, receive, &n);
  *receiveLength = rv == SCARD_S_SUCCESS ? static_cast<uint32_t>(n) : 0;
  return Code(rv);
}

int32_t BeginTransaction(uintptr_t card) { return Code(g_entries.begin(static_cast<SCARDHANDLE>(card))); }

int32_t EndTransaction(uintptr_t card, uint32_t disposition) {
  return Code(g_entries.end(static_cast<SCARDHANDLE>(card), disposition));
}

int32_t GetAttrib(uintptr_t card, uint32_t attribute, uint8_t* buffer, uint32_t* length) {
  DWORD n = *length;
  const LONG rv = g_entries.getAttrib(static_cast<SCARDHANDLE>(card), attribute, buffer, &n);
  *length = static_cast<uint32_t>(n);
  return Code(rv);
}

int32_t Control(uintptr_t card, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                uint32_t* returned) {
  DWORD n = 0;
  const LONG rv = g_entries.control(static_cast<SCARDHANDLE>(card), code, in, inLength, out, outLength, &n);
  if (returned) *returned = static_cast<uint32_t>(n);
  return Code(rv);
}

int32_t Status(uintptr_t card, std::string& readerMulti, uint32_t* state, uint32_t* protocol, uint8_t* atr,
               uint32_t* atrLength) {
  char names[1024];
  DWORD namesLength = sizeof names;
  DWORD st = 0, proto = 0;
  BYTE buffer[MAX_ATR_SIZE + 3] = {};
  DWORD n = sizeof buffer;
  const LONG rv = g_entries.status(static_cast<SCARDHANDLE>(card), names, &namesLength, &st, &proto, buffer, &n);
  readerMulti.clear();
  if (rv == SCARD_S_SUCCESS) {
    readerMulti.assign(names, namesLength <= sizeof names ? namesLength : 0);
    readerMulti.append(2, '\0');
  }
  if (state) *state = static_cast<uint32_t>(st);
  if (protocol) *protocol = FromNativeProtocol(proto);
  const uint32_t take = rv == SCARD_S_SUCCESS && n <= 36 ? static_cast<uint32_t>(n) : 0;
  if (atr) memcpy(atr, buffer, take);
  if (atrLength) *atrLength = take;
  return Code(rv);
}

const NamedValue* NativeConstants(size_t* count) {
#define VL_NATIVE(name) {#name, static_cast<int64_t>(static_cast<uint32_t>(name))}
  static const NamedValue values[] = {
      VL_NATIVE(SCARD_S_SUCCESS), VL_NATIVE(SCARD_F_INTERNAL_ERROR), VL_NATIVE(SCARD_E_CANCELLED),
      VL_NATIVE(SCARD_E_INVALID_HANDLE), VL_NATIVE(SCARD_E_INVALID_PARAMETER), VL_NATIVE(SCARD_E_INVALID_TARGET),
      VL_NATIVE(SCARD_E_NO_MEMORY), VL_NATIVE(SCARD_F_WAITED_TOO_LONG), VL_NATIVE(SCARD_E_INSUFFICIENT_BUFFER),
      VL_NATIVE(SCARD_E_UNKNOWN_READER), VL_NATIVE(SCARD_E_TIMEOUT), VL_NATIVE(SCARD_E_SHARING_VIOLATION),
      VL_NATIVE(SCARD_E_NO_SMARTCARD), VL_NATIVE(SCARD_E_UNKNOWN_CARD), VL_NATIVE(SCARD_E_CANT_DISPOSE),
      VL_NATIVE(SCARD_E_PROTO_MISMATCH), VL_NATIVE(SCARD_E_NOT_READY), VL_NATIVE(SCARD_E_INVALID_VALUE),
      VL_NATIVE(SCARD_E_SYSTEM_CANCELLED), VL_NATIVE(SCARD_F_COMM_ERROR), VL_NATIVE(SCARD_F_UNKNOWN_ERROR),
      VL_NATIVE(SCARD_E_INVALID_ATR), VL_NATIVE(SCARD_E_NOT_TRANSACTED), VL_NATIVE(SCARD_E_READER_UNAVAILABLE),
      VL_NATIVE(SCARD_E_PCI_TOO_SMALL), VL_NATIVE(SCARD_E_READER_UNSUPPORTED),
      VL_NATIVE(SCARD_E_DUPLICATE_READER), VL_NATIVE(SCARD_E_CARD_UNSUPPORTED), VL_NATIVE(SCARD_E_NO_SERVICE),
      VL_NATIVE(SCARD_E_SERVICE_STOPPED), VL_NATIVE(SCARD_E_UNEXPECTED), VL_NATIVE(SCARD_E_UNSUPPORTED_FEATURE),
      VL_NATIVE(SCARD_E_ICC_INSTALLATION), VL_NATIVE(SCARD_E_ICC_CREATEORDER), VL_NATIVE(SCARD_E_DIR_NOT_FOUND),
      VL_NATIVE(SCARD_E_FILE_NOT_FOUND), VL_NATIVE(SCARD_E_NO_DIR), VL_NATIVE(SCARD_E_NO_FILE),
      VL_NATIVE(SCARD_E_NO_ACCESS), VL_NATIVE(SCARD_E_WRITE_TOO_MANY), VL_NATIVE(SCARD_E_BAD_SEEK),
      VL_NATIVE(SCARD_E_INVALID_CHV), VL_NATIVE(SCARD_E_UNKNOWN_RES_MNG), VL_NATIVE(SCARD_E_NO_SUCH_CERTIFICATE),
      VL_NATIVE(SCARD_E_CERTIFICATE_UNAVAILABLE), VL_NATIVE(SCARD_E_NO_READERS_AVAILABLE),
      VL_NATIVE(SCARD_E_COMM_DATA_LOST), VL_NATIVE(SCARD_E_NO_KEY_CONTAINER), VL_NATIVE(SCARD_E_SERVER_TOO_BUSY),
      VL_NATIVE(SCARD_W_UNSUPPORTED_CARD), VL_NATIVE(SCARD_W_UNRESPONSIVE_CARD), VL_NATIVE(SCARD_W_UNPOWERED_CARD),
      VL_NATIVE(SCARD_W_RESET_CARD), VL_NATIVE(SCARD_W_REMOVED_CARD), VL_NATIVE(SCARD_W_SECURITY_VIOLATION),
      VL_NATIVE(SCARD_W_WRONG_CHV), VL_NATIVE(SCARD_W_CHV_BLOCKED), VL_NATIVE(SCARD_W_EOF),
      VL_NATIVE(SCARD_W_CANCELLED_BY_USER), VL_NATIVE(SCARD_W_CARD_NOT_AUTHENTICATED),
      VL_NATIVE(SCARD_SCOPE_USER), VL_NATIVE(SCARD_SCOPE_SYSTEM), VL_NATIVE(SCARD_SHARE_EXCLUSIVE),
      VL_NATIVE(SCARD_SHARE_SHARED), VL_NATIVE(SCARD_SHARE_DIRECT), VL_NATIVE(SCARD_LEAVE_CARD),
      VL_NATIVE(SCARD_RESET_CARD), VL_NATIVE(SCARD_UNPOWER_CARD), VL_NATIVE(SCARD_EJECT_CARD),
      VL_NATIVE(SCARD_PROTOCOL_T0), VL_NATIVE(SCARD_PROTOCOL_T1), VL_NATIVE(SCARD_STATE_UNAWARE),
      VL_NATIVE(SCARD_STATE_IGNORE), VL_NATIVE(SCARD_STATE_CHANGED), VL_NATIVE(SCARD_STATE_UNKNOWN),
      VL_NATIVE(SCARD_STATE_UNAVAILABLE), VL_NATIVE(SCARD_STATE_EMPTY), VL_NATIVE(SCARD_STATE_PRESENT),
      VL_NATIVE(SCARD_STATE_ATRMATCH), VL_NATIVE(SCARD_STATE_EXCLUSIVE), VL_NATIVE(SCARD_STATE_INUSE),
      VL_NATIVE(SCARD_STATE_MUTE), VL_NATIVE(SCARD_STATE_UNPOWERED), VL_NATIVE(SCARD_AUTOALLOCATE),
      VL_NATIVE(SCARD_ATTR_ATR_STRING), VL_NATIVE(INFINITE),
  };
#undef VL_NATIVE
  *count = sizeof values / sizeof values[0];
  return values;
}

}  // namespace vlpcsc

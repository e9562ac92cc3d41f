// The pcsc-lite side of the PC/SC access classes: calls of the bound libpcsclite with
// fixed-width types only, so that no source outside pcscnative.cpp sees pcsc-lite's
// winscard.h (its DWORD is 8 bytes and its names collide with ours).
//
// Contexts and card handles are pcsc-lite's values widened to uintptr_t. Results are
// pcsc-lite's codes, which have the Windows values, cut to 32 bits. Multi-strings are
// UTF-8, each name zero-terminated and the list closed by one more zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vlpcsc {

// Looks a symbol up in the loaded library (dlsym of the handle).
using SymbolLookup = void* (*)(void* handle, const char* name);

// Binds every entry the access classes use; false (and nothing bound) when one is
// missing. Not thread-safe: the access classes call it under their lock.
bool Bind(void* handle, SymbolLookup lookup);
void Unbind();
bool Bound();

// pcsc-lite's reader-state record, with the Windows ATR size.
struct ReaderState {
  const char* reader = nullptr;
  void* user = nullptr;
  uint32_t currentState = 0;
  uint32_t eventState = 0;  // the high word holds pcsc-lite's event counter
  uint32_t atrLength = 0;
  uint8_t atr[36] = {};
};

int32_t EstablishContext(uint32_t scope, uintptr_t* context);
int32_t ReleaseContext(uintptr_t context);
int32_t IsValidContext(uintptr_t context);
int32_t ListReaders(uintptr_t context, std::string& multi);
int32_t GetStatusChange(uintptr_t context, uint32_t timeoutMs, ReaderState* states, uint32_t count);
int32_t Cancel(uintptr_t context);
// Protocol bits are the Windows ones (raw is 0x10000 there, 4 in pcsc-lite).
int32_t Connect(uintptr_t context, const char* reader, uint32_t shareMode, uint32_t protocols, uintptr_t* card,
                uint32_t* activeProtocol);
int32_t Disconnect(uintptr_t card, uint32_t disposition);
int32_t Transmit(uintptr_t card, uint32_t sendProtocol, const uint8_t* send, uint32_t sendLength, uint8_t* receive,
                 uint32_t* receiveLength);
int32_t BeginTransaction(uintptr_t card);
int32_t EndTransaction(uintptr_t card, uint32_t disposition);
int32_t GetAttrib(uintptr_t card, uint32_t attribute, uint8_t* buffer, uint32_t* length);
int32_t Control(uintptr_t card, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                uint32_t* returned);
// State is pcsc-lite's bit mask (SCARD_ABSENT 0x2, SCARD_PRESENT 0x4, ... SCARD_SPECIFIC 0x40).
int32_t Status(uintptr_t card, std::string& readerMulti, uint32_t* state, uint32_t* protocol, uint8_t* atr,
               uint32_t* atrLength);

// The pcsc-lite value of every code and constant the Windows side also defines, by name
// (for the test that compares them with ours).
struct NamedValue {
  const char* name;
  int64_t value;
};
const NamedValue* NativeConstants(size_t* count);

}  // namespace vlpcsc

// Pieces of a controller manager's IADDeviceManager2 side that every manager shares, the
// framework base and the managers built on their own base alike: the console-session
// filter, the reader GUID of a GetInfo record, event headers, the console messages'
// event codes, the hand-over to the multiplexor's sink and the reader enumerator.
// Where they trace, they trace into the calling method's scope.
#pragma once
#include <optional>
#include <vector>

#include "vlcommon/operevent.h"
#include "vlcommon/trace.h"
#include "vlinterfaces/devicecontract.h"

namespace vldevfw {

// The session filter that takes every session.
constexpr ULONG kAnySession = 0xFFFFFFFF;

// Whether a session filter takes the console session (any, or the active console's);
// traces the refusal otherwise.
bool InConsoleSession(ULONG session, VLTraceNS::CTraceScope& scope);
// The reader GUID in a GetInfo record's szDevUID; none when the text is no GUID.
std::optional<GUID> ReaderGuidOf(const VL_DEVICE_INFO& info);
// An event header stamped with the current time.
VL_OPER_EVENT MakeOperEvent(const CLSID& vendor, ULONG group, ULONG code, LONG session, const GUID& devUID);
// The manager event of a console-session message (connect: connected, disconnect:
// disconnected); false for any other message.
bool ConsoleEventCode(ULONG message, ULONG* code);
// Hands an event to the multiplexor (mux, queried for IVLDataCallback): the OnEvent
// result, the query's failure, or S_OK without a multiplexor.
HRESULT NotifySink(IUnknown* mux, const VL_OPER_EVENT* header, ULONG count, const VL_EVPARAM* params,
                   VLTraceNS::CTraceScope& scope);
// EnumerateDevices' answer for these readers: S_FALSE with an IEnumGUID in devices (null
// for none), or the failure to make one.
HRESULT AnswerDeviceEnum(std::vector<GUID> ids, IUnknown** devices, VLTraceNS::CTraceScope& scope);

}  // namespace vldevfw

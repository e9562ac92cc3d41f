// The simulated reader and card providers (libvlsimcards.so) and their control.
//
// One module registers, through its own DllRegisterServer, a reader provider and a card
// provider (card names "Sim Smart Card" and "Sim Prox Card"). Both are scripted with JSON
// lines given to the exported VLSimCardsControl, which answers one JSON object:
//   {"op":"reset"}
//   {"op":"readerprovider","name":s,"types":n,"attrs":n,"class":"{GUID}"}
//   {"op":"cardprovider","types":n,"attrs":n}
//   {"op":"card","name":s,"type":n,"attrs":n,"options":n,"uid":"hex","supported":hr,"adoptAs":s,
//         "uidFails":hr,"pin":s,"tries":n,"data":{name:hex},"secret":{name:hex},"readOnly":b,"rsa":b,
//         "label":s}
//        a card kind the card provider makes; "supported" gives it IVLCardSupport; its
//        store (PIN, items, records, key) is kept by name across card objects; "secret"
//        items need a logon; "rsa" makes a 2048-bit key ("PublicKey", "Certificate",
//        command "Sign" of SHA-256); "label" is the name get_Name answers
//   {"op":"store","name":s}       {"tries":n,"subtype":n,"data":{},"secret":{},"records":[hex],...}
//   {"op":"fire","event":n,"reader":s,"card":s,"options":n[,"sync":true]}
//        FireEvent on the module's thread (sync: on the caller's)
//   {"op":"drain"}                 waits until the module's thread has fired everything
//   {"op":"fail","method":s,"nth":n,"code":hr}   the nth call (1-based, counted from now)
//   {"op":"gate","method":s} / {"op":"open","method":s}   holds calls of a method
//   {"op":"wrongreg","on":b}       events carry a registration number the engine never gave
//   {"op":"history"}               {"calls":[{"m":s,"a":s,"t":tid},...]}
// The same commands reach a module loaded in another process (the engine under test) as
// datagrams on its control socket, <run>/simcards-<pid>.sock (owner only, open while a
// reader provider is initialised), with "reply" naming the socket for the answer; the
// client is vltest::SimCardsRemote (vltest/simcards.h).
// HRESULTs travel as unsigned numbers. Replies: {"ok":true,...} or {"ok":false,"error":s}.
// Method names in the history and the switches: "Init", "Terminate", "OnDeviceArrival",
// "OnNewCardArrival", "Activate", "Deactivate", "OnSessionChange" (args "code session"),
// "AdoptCard", "CreateCard", "card.IsSupported", "card.get_UID",
// "card.get_Attributes", "card.get_Options", "card.get_Type", "card.get_Name",
// "card.GetData", "card.PutData", "card.ProcessData" (args "name|options hex|data hex"),
// "card.put_Subtype", "card.Logon", "card.ChangePIN", "card.Logout".
// Card commands: "Enroll"/"Overwrite" store a record and answer its 4-byte address,
// "Logon" with an address answers the record, "Sign", "Empty" answers nothing.
#pragma once
#include "vlplatform/com.h"

inline constexpr CLSID CLSID_SimReaderProvider = vl::GuidLiteral("6B1E9A30-2F4C-4E8A-9D61-5A7C3B2E1F01");
inline constexpr CLSID CLSID_SimCardProvider = vl::GuidLiteral("6B1E9A30-2F4C-4E8A-9D61-5A7C3B2E1F02");

extern "C" {
// A malloc'd reply the caller frees with VLSimCardsFree.
using PFN_VLSimCardsControl = char* (*)(const char* line);
using PFN_VLSimCardsFree = void (*)(char* reply);
}

// The client peer's commands for authentication domains, one-time passwords and
// full-volume-encryption settings (client_peer.cpp hands every command it does not know on):
//   domains                       VLFPAuthDomainEnum: "domains 0x<hr> <count> <list>"
//   domainusers DOMAIN            VLFPAuthDomainEnumUsers: "domainusers 0x<hr> <count> <list>"
//                                 <list>: "null" for no block, else the names joined by
//                                 "|" and " packed" when every pointer points at its string
//                                 inside the one block, right after the pointers and the
//                                 strings before it; the block is freed with one VLFPBufferFree
//   domaininfo DOMAIN LEVEL       "domaininfo 0x<hr> <state|null>"
//   domainset DOMAIN LEVEL STATE  "domainset 0x<hr> <message|null>"
//   domainadd|domaindel DOMAIN USER TYPE
//                                 "<command> 0x<hr>"
//   otpenroll H REQUEST | otpget H REQUEST
//                                 "<command> 0x<hr> <string|null>"
//   otpdel H REQUEST | otpreg     "<command> 0x<hr>"
//   otpapp                        "otpapp 0x<hr> <name|null>"
//   fveget N                      "fveget 0x<hr> <value|null>"
//   fveset N VALUE                "fveset 0x<hr>"
//   fvekey                        "fvekey 0x<hr> <size> <bytes as text|null>"
//   nullouts H                    the five reads with a null out pointer: "nullouts 0x<hr> ..."
// "-" as an argument stands for the empty text.
#pragma once
#include <sstream>
#include <string>

#include "peer_auth.h"
#include "vlclient/domains.h"
#include "vlplatform/text.h"

namespace peerdomains {

using peerauth::HrText;
using peerauth::Sym;

inline std::u16string Arg(std::istringstream& in) {
  std::string a;
  in >> a;
  return a == "-" ? std::u16string() : vl::W(a);
}

inline std::string Text(const WCHAR* s) { return s ? vl::U8(s) : std::string("null"); }

// The list as text, checked for its layout, then freed with one VLFPBufferFree.
inline std::string ListText(void* lib, HRESULT hr, ULONG count, WCHAR** list) {
  std::string out = HrText(hr) + " " + std::to_string(count) + " ";
  if (!list) return out + "null";
  bool packed = true;
  const WCHAR* expected = reinterpret_cast<const WCHAR*>(list + count);
  for (ULONG i = 0; i < count; ++i) {
    out += (i ? "|" : "") + vl::U8(list[i]);
    packed = packed && list[i] == expected;
    expected = list[i] + std::char_traits<char16_t>::length(list[i]) + 1;
  }
  Sym<decltype(&VLFPBufferFree)>(lib, "VLFPBufferFree")(list);
  return out + (packed ? " packed" : " scattered");
}

// The string handed out, freed ("untouched" when the out pointer was left alone).
inline std::string Taken(void* lib, WCHAR* s) {
  if (s == reinterpret_cast<WCHAR*>(1)) return "untouched";
  std::string out = Text(s);
  Sym<decltype(&VLFPBufferFree)>(lib, "VLFPBufferFree")(s);
  return out;
}

// False for a command it does not know.
inline bool DomainCommand(void* lib, const std::string& cmd, std::istringstream& in, std::string& answer) {
  if (cmd == "domains") {
    ULONG count = 99;
    WCHAR** list = nullptr;
    HRESULT hr = Sym<decltype(&VLFPAuthDomainEnum)>(lib, "VLFPAuthDomainEnum")(&count, &list);
    answer = cmd + " " + ListText(lib, hr, count, list);
  } else if (cmd == "domainusers") {
    std::u16string domain = Arg(in);
    ULONG count = 99;
    WCHAR** list = nullptr;
    HRESULT hr = Sym<decltype(&VLFPAuthDomainEnumUsers)>(lib, "VLFPAuthDomainEnumUsers")(domain.c_str(), &count, &list);
    answer = cmd + " " + ListText(lib, hr, count, list);
  } else if (cmd == "domaininfo") {
    std::u16string domain = Arg(in);
    ULONG level = 0;
    in >> level;
    void* info = reinterpret_cast<void*>(1);
    HRESULT hr = Sym<decltype(&VLFPAuthDomainGetInfo)>(lib, "VLFPAuthDomainGetInfo")(domain.c_str(), level, &info);
    std::string state = info ? std::to_string(*static_cast<DWORD*>(info)) : "null";
    if (info) Sym<decltype(&VLFPBufferFree)>(lib, "VLFPBufferFree")(info);
    answer = cmd + " " + HrText(hr) + " " + state;
  } else if (cmd == "domainset") {
    std::u16string domain = Arg(in);
    ULONG level = 0;
    DWORD state = 0;
    in >> level >> state;
    WCHAR* message = reinterpret_cast<WCHAR*>(1);
    HRESULT hr =
        Sym<decltype(&VLFPAuthDomainSetInfo)>(lib, "VLFPAuthDomainSetInfo")(domain.c_str(), level, &state, &message);
    answer = cmd + " " + HrText(hr) + " " + Taken(lib, message);
  } else if (cmd == "domainadd" || cmd == "domaindel") {
    std::u16string domain = Arg(in), user = Arg(in);
    ULONG type = 0;
    in >> type;
    auto fn = Sym<decltype(&VLFPAuthDomainAddUser)>(lib, cmd == "domainadd" ? "VLFPAuthDomainAddUser"
                                                                           : "VLFPAuthDomainDeleteUser");
    answer = cmd + " " + HrText(fn(domain.c_str(), user.c_str(), type));
  } else if (cmd == "otpenroll" || cmd == "otpget") {
    ULONG h = 0;
    in >> h;
    std::u16string request = Arg(in);
    WCHAR* out = reinterpret_cast<WCHAR*>(1);
    auto fn = Sym<decltype(&VLFPGetOTP)>(lib, cmd == "otpenroll" ? "VLFPEnrollOTP" : "VLFPGetOTP");
    HRESULT hr = fn(h, request.c_str(), &out);
    answer = cmd + " " + HrText(hr) + " " + Taken(lib, out);
  } else if (cmd == "otpdel") {
    ULONG h = 0;
    in >> h;
    std::u16string request = Arg(in);
    answer = cmd + " " + HrText(Sym<decltype(&VLFPDeleteOTP)>(lib, "VLFPDeleteOTP")(h, request.c_str()));
  } else if (cmd == "otpreg") {
    answer = cmd + " " + HrText(Sym<decltype(&VLFPIsOTPRegistered)>(lib, "VLFPIsOTPRegistered")());
  } else if (cmd == "otpapp") {
    WCHAR* name = reinterpret_cast<WCHAR*>(1);
    HRESULT hr = Sym<decltype(&VLFPGetOTPApplicationName)>(lib, "VLFPGetOTPApplicationName")(&name);
    answer = cmd + " " + HrText(hr) + " " + Taken(lib, name);
  } else if (cmd == "fveget") {
    ULONG n = 0;
    in >> n;
    WCHAR* value = reinterpret_cast<WCHAR*>(1);
    HRESULT hr = Sym<decltype(&VLFPFVEGet)>(lib, "VLFPFVEGet")(n, &value);
    answer = cmd + " " + HrText(hr) + " " + Taken(lib, value);
  } else if (cmd == "fveset") {
    ULONG n = 0;
    in >> n;
    std::u16string value = Arg(in);
    answer = cmd + " " + HrText(Sym<decltype(&VLFPFVESet)>(lib, "VLFPFVESet")(n, value.c_str()));
  } else if (cmd == "fvekey") {
    CRYPTOAPI_BLOB key{77, reinterpret_cast<BYTE*>(1)};
    HRESULT hr = Sym<decltype(&VLFPFVEGetMasterKey)>(lib, "VLFPFVEGetMasterKey")(&key);
    answer = cmd + " " + HrText(hr) + " " + std::to_string(key.cbData) + " " +
             (key.pbData ? std::string(reinterpret_cast<const char*>(key.pbData), key.cbData) : "null");
    Sym<decltype(&VLFPBufferFree)>(lib, "VLFPBufferFree")(key.pbData);
  } else if (cmd == "nullouts") {
    ULONG h = 0;
    in >> h;
    answer = cmd;
    answer += " " + HrText(Sym<decltype(&VLFPFVEGet)>(lib, "VLFPFVEGet")(0, nullptr));
    answer += " " + HrText(Sym<decltype(&VLFPFVEGetMasterKey)>(lib, "VLFPFVEGetMasterKey")(nullptr));
    answer += " " + HrText(Sym<decltype(&VLFPEnrollOTP)>(lib, "VLFPEnrollOTP")(h, u"r", nullptr));
    answer += " " + HrText(Sym<decltype(&VLFPGetOTP)>(lib, "VLFPGetOTP")(h, u"r", nullptr));
    answer += " " + HrText(Sym<decltype(&VLFPGetOTPApplicationName)>(lib, "VLFPGetOTPApplicationName")(nullptr));
  } else {
    return false;
  }
  return true;
}

}  // namespace peerdomains

// The client peer's commands for authentication tokens (client_peer.cpp hands every
// command it does not know to TokenCommand). TOKEN is a braced GUID; DATA is text, "-"
// for none; OUT says which output pointers are passed: both, size, data or none.
//   tokenenum [noarray]          "tokenenum 0x<hr> <count> <GUID,...|null|noarray>"
//   tokeninfo TOKEN LEVEL        "tokeninfo 0x<hr> <record bytes in hex|null>"
//   tokenset TOKEN ID DATA       "tokenset 0x<hr>"
//   tokenenrolled TOKEN USER TYPE  "tokenenrolled 0x<hr>"
//   tokenimport TOKEN VALUE DATA "tokenimport 0x<hr>"
//   tokendelete TOKEN AUTH | tokenclear TOKEN   "<command> 0x<hr>"
//   tokenout CALL TOKEN ARG OUT [DATA|nullinput5]
//                                CALL getsetting (ARG the id), export (the value), enroll,
//                                authenticate (the context handle) or passthrough (the
//                                command), with input DATA; nullinput5: a null input of
//                                size 5: "tokenout 0x<hr> <size|-> <data|null|->" (-: not
//                                passed)
//   fido2                        "fido2 <BOOL>"
#pragma once
#include <dlfcn.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "vlclient/tokens.h"
#include "vlclient/vlclient.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"

namespace peertokens {

inline std::string HrText(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

template <class F>
F Sym(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

inline std::string HexOf(const void* p, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", static_cast<const unsigned char*>(p)[i]);
    out += two;
  }
  return out;
}

// False for a command it does not know.
inline bool TokenCommand(void* lib, const std::string& cmd, std::istringstream& in, std::string& answer) {
  auto bufferFree = Sym<decltype(&VLFPBufferFree)>(lib, "VLFPBufferFree");
  std::string tokenText, data;
  GUID token{};
  auto readToken = [&] {
    in >> tokenText;
    token = vl::GuidFromString(tokenText).value_or(GUID{});
  };
  auto bytes = [&](const std::string& d) { return d == "-" ? std::string() : d; };
  if (cmd == "tokenenum") {
    std::string mode;
    in >> mode;
    ULONG count = 99;
    GUID* list = reinterpret_cast<GUID*>(1);
    HRESULT hr = Sym<decltype(&VLFPTokenEnum)>(lib, "VLFPTokenEnum")(&count, mode == "noarray" ? nullptr : &list);
    answer = "tokenenum " + HrText(hr) + " " + std::to_string(count) + " ";
    if (mode == "noarray") {
      answer += "noarray";
    } else if (!list) {
      answer += "null";
    } else {
      for (ULONG i = 0; i < count; ++i) answer += (i ? "," : "") + vl::GuidToString(list[i]);
      bufferFree(list);
    }
  } else if (cmd == "tokeninfo") {
    ULONG level = 0;
    readToken();
    in >> level;
    void* info = reinterpret_cast<void*>(1);
    HRESULT hr = Sym<decltype(&VLFPTokenGetInfo)>(lib, "VLFPTokenGetInfo")(&token, level, &info);
    answer = "tokeninfo " + HrText(hr) + " ";
    if (!info) {
      answer += "null";
    } else {
      answer += HexOf(info, level == 0 ? sizeof(VL_AUTHENTICATION_TOKEN_INFO_0) : sizeof(VL_AUTHENTICATION_TOKEN_INFO_1));
      bufferFree(info);
    }
  } else if (cmd == "tokenset" || cmd == "tokenimport") {
    ULONG arg = 0;
    readToken();
    in >> arg >> data;
    const std::string b = bytes(data);
    auto p = reinterpret_cast<const BYTE*>(b.data());
    const ULONG n = static_cast<ULONG>(b.size());
    HRESULT hr = cmd == "tokenset" ? Sym<decltype(&VLFPTokenSetSetting)>(lib, "VLFPTokenSetSetting")(&token, arg, n, p)
                                   : Sym<decltype(&VLFPTokenImport)>(lib, "VLFPTokenImport")(&token, arg, n, p);
    answer = cmd + " " + HrText(hr);
  } else if (cmd == "tokenenrolled") {
    std::string user;
    ULONG type = 0;
    readToken();
    in >> user >> type;
    std::u16string w = vl::W(user);
    answer = cmd + " " + HrText(Sym<decltype(&VLFPTokenIsEnrolled)>(lib, "VLFPTokenIsEnrolled")(&token, w.c_str(), type));
  } else if (cmd == "tokendelete") {
    ULONG auth = 0;
    readToken();
    in >> auth;
    answer = cmd + " " + HrText(Sym<decltype(&VLFPTokenDelete)>(lib, "VLFPTokenDelete")(&token, auth));
  } else if (cmd == "tokenclear") {
    readToken();
    answer = cmd + " " + HrText(Sym<decltype(&VLFPTokenClear)>(lib, "VLFPTokenClear")(&token));
  } else if (cmd == "tokenout") {
    std::string call, out;
    ULONG arg = 0;
    in >> call;
    readToken();
    in >> arg >> out >> data;
    const std::string b = data.empty() ? std::string() : bytes(data);
    const BYTE* input = reinterpret_cast<const BYTE*>(b.data());
    ULONG inSize = static_cast<ULONG>(b.size());
    if (data == "nullinput5") {
      input = nullptr;
      inSize = 5;
    }
    ULONG size = 77;
    BYTE* p = reinterpret_cast<BYTE*>(1);
    ULONG* sp = out == "both" || out == "size" ? &size : nullptr;
    BYTE** dp = out == "both" || out == "data" ? &p : nullptr;
    HRESULT hr = E_INVALIDARG;
    if (call == "getsetting")
      hr = Sym<decltype(&VLFPTokenGetSetting)>(lib, "VLFPTokenGetSetting")(&token, arg, sp, dp);
    else if (call == "export")
      hr = Sym<decltype(&VLFPTokenExport)>(lib, "VLFPTokenExport")(&token, arg, sp, dp);
    else if (call == "enroll")
      hr = Sym<decltype(&VLFPTokenEnroll)>(lib, "VLFPTokenEnroll")(&token, arg, inSize, input, sp, dp);
    else if (call == "authenticate")
      hr = Sym<decltype(&VLFPTokenAuthenticate)>(lib, "VLFPTokenAuthenticate")(&token, arg, inSize, input, sp, dp);
    else if (call == "passthrough")
      hr = Sym<decltype(&VLFPTokenPassthrough)>(lib, "VLFPTokenPassthrough")(&token, arg, inSize, input, sp, dp);
    answer = "tokenout " + HrText(hr) + " " + (sp ? std::to_string(size) : "-") + " ";
    if (!dp)
      answer += "-";
    else if (!p)
      answer += "null";
    else if (p == reinterpret_cast<BYTE*>(1))
      answer += "untouched";
    else {
      answer += std::string(reinterpret_cast<char*>(p), size);
      bufferFree(p);
    }
  } else if (cmd == "fido2") {
    answer = "fido2 " + std::to_string(Sym<decltype(&VLFPIsFIDO2Supported)>(lib, "VLFPIsFIDO2Supported")());
  } else {
    return false;
  }
  return true;
}

}  // namespace peertokens

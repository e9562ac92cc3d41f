// The client peer's commands for the kiosk account, kiosk membership, endpoints and
// the Firefox certificate (client_peer.cpp hands every command it does not know on):
//   kiosk                         VLFPGetKioskGenericAccount: "kiosk 0x<hr> <user|null> <password|null>",
//                                 both freed with VLFPBufferFree
//   member USER TYPE              VLFPVerifyKioskMembership: "member 0x<hr>"
//   endpoint TEXT | unendpoint    "<command> 0x<hr>"
//   firefox PATH                  VLFPInstallFirefoxCert: "firefox 0x<hr>"
#pragma once
#include <sstream>
#include <string>

#include "peer_domains.h"
#include "vlclient/kiosk.h"

namespace peerkiosk {

using peerauth::HrText;
using peerauth::Sym;

// False for a command it does not know.
inline bool KioskCommand(void* lib, const std::string& cmd, std::istringstream& in, std::string& answer) {
  if (cmd == "kiosk") {
    WCHAR* user = reinterpret_cast<WCHAR*>(1);
    WCHAR* password = reinterpret_cast<WCHAR*>(1);
    HRESULT hr = Sym<decltype(&VLFPGetKioskGenericAccount)>(lib, "VLFPGetKioskGenericAccount")(&user, &password);
    answer = cmd + " " + HrText(hr) + " " + peerdomains::Taken(lib, user) + " " + peerdomains::Taken(lib, password);
  } else if (cmd == "member") {
    std::u16string user = peerdomains::Arg(in);
    ULONG type = 0;
    in >> type;
    answer = cmd + " " + HrText(Sym<decltype(&VLFPVerifyKioskMembership)>(lib, "VLFPVerifyKioskMembership")(user.c_str(), type));
  } else if (cmd == "endpoint") {
    std::u16string text = peerdomains::Arg(in);
    answer = cmd + " " + HrText(Sym<decltype(&VLFPRegisterEndpoint)>(lib, "VLFPRegisterEndpoint")(text.c_str()));
  } else if (cmd == "unendpoint") {
    answer = cmd + " " + HrText(Sym<decltype(&VLFPUnRegisterEndpoint)>(lib, "VLFPUnRegisterEndpoint")());
  } else if (cmd == "firefox") {
    std::string path;
    in >> path;
    answer = cmd + " " + HrText(Sym<decltype(&VLFPInstallFirefoxCert)>(lib, "VLFPInstallFirefoxCert")(path.c_str()));
  } else {
    return false;
  }
  return true;
}

}  // namespace peerkiosk

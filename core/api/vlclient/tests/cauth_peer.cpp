// A client process of the continuous-authentication tests: the client half linked in,
// so that it calls the conversation's client stubs (which have no export) under the API
// lock, as the certificate and FIDO2 tokens do. It loads the callback transport, drops
// to the chosen account and runs the commands of its stdin, one answer line each.
//
//   vlclient_cauth_peer [--as UID:GID]
//   init                          "init 0x<hr>"
//   ctx USER TYPE                 "ctx 0x<hr> <handle>"
//   ctxdestroy H                  "ctxdestroy 0x<hr>"
//   begin H TOKEN MSG             "begin 0x<hr>" (MSG text, - for none)
//   step H MSG                    "step 0x<hr> <reply size> <reply|null>"
//   end H                         "end 0x<hr>"
#include <dlfcn.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "peer_tokens.h"
#include "vlclient/auth.h"
#include "vlclient/src/localtokens.h"
#include "vlclient/src/rpcclient.h"
#include "vlclient/vlclient.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

namespace {

using peertokens::HrText;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Bytes(const std::string& text) { return text == "-" ? std::string() : text; }

int Run() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string cmd, a, b;
    ULONG h = 0, type = 0;
    in >> cmd;
    if (cmd == "init") {
      Say("init " + HrText(VLFPInit()));
    } else if (cmd == "ctx") {
      in >> a >> type;
      std::u16string user = vl::W(a);
      HRESULT hr = VLFPCreateAuthentication(user.c_str(), type, &h);
      Say("ctx " + HrText(hr) + " " + std::to_string(h));
    } else if (cmd == "ctxdestroy") {
      in >> h;
      Say("ctxdestroy " + HrText(VLFPDestroyAuthentication(h)));
    } else if (cmd == "begin") {
      in >> h >> a >> b;
      const GUID token = vl::GuidFromString(a).value_or(GUID{});
      const std::string msg = Bytes(b);
      HRESULT hr = vlclient::CallExport("cauth begin", true, [&](handle_t binding) {
        return vlclient::CreateContinuousAuth(binding, h, token, static_cast<ULONG>(msg.size()),
                                              reinterpret_cast<const BYTE*>(msg.data()));
      });
      Say("begin " + HrText(hr));
    } else if (cmd == "step") {
      in >> h >> b;
      const std::string msg = Bytes(b);
      ULONG size = 77;
      BYTE* reply = reinterpret_cast<BYTE*>(1);
      HRESULT hr = vlclient::CallExport("cauth step", true, [&](handle_t binding) {
        return vlclient::AuthenticateContinuously(binding, h, static_cast<ULONG>(msg.size()),
                                                  reinterpret_cast<const BYTE*>(msg.data()), &size, &reply);
      });
      std::string text = reply ? std::string(reinterpret_cast<char*>(reply), size) : "null";
      Say("step " + HrText(hr) + " " + std::to_string(size) + " " + text);
      if (reply) VLFPBufferFree(reply);
    } else if (cmd == "end") {
      in >> h;
      HRESULT hr = vlclient::CallExport("cauth end", true,
                                        [&](handle_t binding) { return vlclient::DestroyContinuousAuth(binding, h); });
      Say("end " + HrText(hr));
    } else if (cmd == "quit") {
      return 0;
    } else if (!cmd.empty()) {
      Say("unknown " + cmd);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  if (argc == 3 && std::strcmp(argv[1], "--as") == 0) {
    unsigned u = 0, g = 0;
    if (std::sscanf(argv[2], "%u:%u", &u, &g) != 2) return 2;
    uid = u;
    gid = g;
  }
  // The callback transport, loaded while the module folder is still readable.
  if (!dlopen((vl::paths::ModuleDir() + "/libvlcallback.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
    std::fprintf(stderr, "cannot load the callback transport: %s\n", dlerror());
    return 2;
  }
  if (uid != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
    std::perror("drop");
    return 2;
  }
  Say("ready " + std::to_string(getpid()));
  return Run();
}

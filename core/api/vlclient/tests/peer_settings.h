// The client peer's commands for policy and server settings, the server poke and
// application policy (client_peer.cpp hands every command it does not know on).
//   getpolicy NAME...             VLFPGetPolicySettingsEx: "getpolicy 0x<hr> <item>..."
//   getserver USER TYPE NAME...   VLFPGetServerSettings: "getserver 0x<hr> <item>..."
//                                 <item>: "<status>/<value>", and "!name" when the name
//                                 pointer changed; <value>: "t0", "d:<n>" (3, 4),
//                                 "q:<n>" (9, 10), "s:<text>", "b:<text>",
//                                 "a:[<value>,...]", "t<type>" for others
//   getnone                       both reads with count 0 over a marked item:
//                                 "getnone 0x<hr> 0x<hr> <touched|untouched>"
//   setpolicy ITEM...             VLFPSetPolicySettingsEx, ITEM NAME=d:<n>, NAME=s:<text>,
//                                 NAME=b:<text> (a blob), NAME=a:<n>,... (QWORDs) or
//                                 NAME=del (status 1); none:
//                                 count 0: "setpolicy 0x<hr>"
//   poke USER TYPE                "poke 0x<hr>"
//   apppolicy VALUE NAME          "apppolicy 0x<hr>"
//   subscribe PATH [pipe|none]    VLFPSubscribeAppDataChanged with the peer's SharedEvent
//                                 (or a pipe's write end, or no descriptor):
//                                 "subscribe 0x<hr> <cookie>", with " pipe:<inode>"
//   waitevent MS                  waits for the SharedEvent: "waitevent <result>"
//   closeevent                    closes the peer's SharedEvent: "closeevent"
//   unsubscribe COOKIE            "unsubscribe 0x<hr>"
// Values a read hands out are freed as the tray agent frees them: strings and blobs,
// then arrays element by element and the array, each with VLFPBufferFree.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "peer_auth.h"
#include "vlclient/settings.h"
#include "vlplatform/sync.h"
#include "vlplatform/text.h"

namespace peersettings {

using peerauth::Sym;

struct Lib {
  void* lib;
  void Free(VL_SERVER_VALUE& v) const {
    auto bufferFree = Sym<decltype(&VLFPBufferFree)>(lib, "VLFPBufferFree");
    if (v.type == VL_VALUE_STRING) bufferFree(v.pwszValue);
    if (v.type == VL_VALUE_BLOB) bufferFree(v.blob.pbData);
    if (v.type == VL_VALUE_ARRAY) {
      for (DWORD i = 0; i < v.array.count; ++i) Free(v.array.items[i]);
      bufferFree(v.array.items);
    }
    v = VL_SERVER_VALUE{};
  }
};

inline std::string ValueText(const VL_SERVER_VALUE& v) {
  switch (v.type) {
    case 3:
    case 4:
      return "d:" + std::to_string(v.dwValue);
    case 9:
    case 10:
      return "q:" + std::to_string(v.qwValue);
    case 2:
      return "s:" + (v.pwszValue ? vl::U8(v.pwszValue) : std::string("(null)"));
    case 8:
      return "b:" + std::string(reinterpret_cast<const char*>(v.blob.pbData), v.blob.cbData);
    case 11: {
      std::string out = "a:[";
      for (DWORD i = 0; i < v.array.count; ++i) out += (i ? "," : "") + ValueText(v.array.items[i]);
      return out + "]";
    }
    default:
      return "t" + std::to_string(v.type);
  }
}

// Reads the named values through read(count, items) and shows them.
template <class Read>
std::string ReadItems(const Lib& lib, std::istringstream& in, Read read) {
  std::vector<std::u16string> names;
  for (std::string a; in >> a;) names.push_back(vl::W(a));
  std::vector<VL_SERVER_INFO_EX> items(names.size());
  for (size_t i = 0; i < names.size(); ++i) items[i] = VL_SERVER_INFO_EX{names[i].c_str(), S_OK, {}};
  HRESULT hr = read(static_cast<ULONG>(items.size()), items.data());
  std::string out = peerauth::HrText(hr);
  for (size_t i = 0; i < items.size(); ++i) {
    out += " " + peerauth::HrText(items[i].hr) + "/" + ValueText(items[i].value);
    if (items[i].name != names[i].c_str()) out += "!name";
    lib.Free(items[i].value);
  }
  return out;
}

// False for a command it does not know.
// The event of the last subscription with one.
inline std::unique_ptr<vl::SharedEvent>& SubscribedEvent() {
  static std::unique_ptr<vl::SharedEvent> event;
  return event;
}

inline bool SettingsCommand(void* lib, const std::string& cmd, std::istringstream& in, std::string& answer) {
  Lib l{lib};
  if (cmd == "getpolicy") {
    auto get = Sym<decltype(&VLFPGetPolicySettingsEx)>(lib, "VLFPGetPolicySettingsEx");
    answer = cmd + " " + ReadItems(l, in, [&](ULONG n, VL_SERVER_INFO_EX* items) { return get(n, items); });
  } else if (cmd == "getserver") {
    std::string user;
    ULONG type = 0;
    in >> user >> type;
    std::u16string u = vl::W(user);
    auto get = Sym<decltype(&VLFPGetServerSettings)>(lib, "VLFPGetServerSettings");
    answer = cmd + " " +
             ReadItems(l, in, [&](ULONG n, VL_SERVER_INFO_EX* items) { return get(u.c_str(), type, n, items); });
  } else if (cmd == "getnone") {
    VL_SERVER_INFO_EX item{u"NetworkSupport", 0x1234, {}};
    item.value.type = 77;
    item.value.qwValue = 0x5555;
    HRESULT a = Sym<decltype(&VLFPGetPolicySettingsEx)>(lib, "VLFPGetPolicySettingsEx")(0, &item);
    HRESULT b = Sym<decltype(&VLFPGetServerSettings)>(lib, "VLFPGetServerSettings")(u"alice", 3, 0, &item);
    bool same = item.hr == 0x1234 && item.value.type == 77 && item.value.qwValue == 0x5555;
    answer = cmd + " " + peerauth::HrText(a) + " " + peerauth::HrText(b) + (same ? " untouched" : " touched");
  } else if (cmd == "setpolicy") {
    std::vector<std::u16string> names, texts;
    std::vector<std::string> blobs;
    std::vector<std::string> args;
    std::vector<std::vector<VL_SERVER_VALUE>> arrays;
    for (std::string a; in >> a;) args.push_back(a);
    names.reserve(args.size());
    texts.reserve(args.size());
    blobs.reserve(args.size());
    arrays.reserve(args.size());
    std::vector<VL_SERVER_INFO_EX> items;
    for (const std::string& a : args) {
      size_t eq = a.find('=');
      names.push_back(vl::W(a.substr(0, eq)));
      std::string v = eq == std::string::npos ? "del" : a.substr(eq + 1);
      VL_SERVER_INFO_EX item{names.back().c_str(), S_OK, {}};
      if (v == "del") {
        item.hr = 1;
      } else if (v.rfind("d:", 0) == 0) {
        item.value.type = VL_VALUE_DWORD;
        item.value.dwValue = static_cast<DWORD>(std::stoul(v.substr(2)));
      } else if (v.rfind("s:", 0) == 0) {
        texts.push_back(vl::W(v.substr(2)));
        item.value.type = VL_VALUE_STRING;
        item.value.pwszValue = const_cast<WCHAR*>(texts.back().c_str());
      } else if (v.rfind("a:", 0) == 0) {
        // An array of QWORDs.
        std::vector<VL_SERVER_VALUE>& a = arrays.emplace_back();
        std::istringstream parts(v.substr(2));
        for (std::string n; std::getline(parts, n, ',');) {
          VL_SERVER_VALUE e{};
          e.type = VL_VALUE_QWORD;
          e.qwValue = std::stoull(n);
          a.push_back(e);
        }
        item.value.type = VL_VALUE_ARRAY;
        item.value.array = VL_SERVER_ARRAY{static_cast<DWORD>(a.size()), a.data()};
      } else {
        blobs.push_back(v.substr(2));
        item.value.type = VL_VALUE_BLOB;
        item.value.blob = VL_SERVER_BLOB{static_cast<DWORD>(blobs.back().size()),
                                         reinterpret_cast<BYTE*>(blobs.back().data())};
      }
      items.push_back(item);
    }
    answer = cmd + " " + peerauth::HrText(Sym<decltype(&VLFPSetPolicySettingsEx)>(lib, "VLFPSetPolicySettingsEx")(
                             static_cast<ULONG>(items.size()), items.empty() ? nullptr : items.data()));
  } else if (cmd == "poke") {
    std::string user;
    ULONG type = 0;
    in >> user >> type;
    answer = cmd + " " + peerauth::HrText(Sym<decltype(&VLFPPokeServer)>(lib, "VLFPPokeServer")(vl::W(user).c_str(), type));
  } else if (cmd == "apppolicy") {
    ULONG value = 0;
    std::string name;
    in >> value >> name;
    answer = cmd + " " + peerauth::HrText(Sym<decltype(&VLFPAppPolicyChanged)>(lib, "VLFPAppPolicyChanged")(
                             value, vl::W(name).c_str()));
  } else if (cmd == "subscribe") {
    std::unique_ptr<vl::SharedEvent> event;
    std::string path, kind;
    in >> path >> kind;
    int fd = -1, pipeFds[2] = {-1, -1};
    std::string extra;
    if (kind == "pipe") {
      if (pipe(pipeFds) != 0) return false;
      fd = pipeFds[1];
      struct stat st {};
      fstat(fd, &st);
      extra = " pipe:" + std::to_string(st.st_ino);
    } else if (kind != "none") {
      event = std::make_unique<vl::SharedEvent>();
      fd = event->Descriptor();
    }
    ULONG cookie = 0;
    HRESULT hr = Sym<decltype(&VLFPSubscribeAppDataChanged)>(lib, "VLFPSubscribeAppDataChanged")(
        vl::W(path).c_str(), fd, &cookie);
    for (int p : pipeFds)
      if (p >= 0) close(p);
    answer = cmd + " " + peerauth::HrText(hr) + " " + std::to_string(cookie) + extra;
    if (event) SubscribedEvent() = std::move(event);
  } else if (cmd == "waitevent") {
    DWORD ms = 0;
    in >> ms;
    vl::SharedEvent* e = SubscribedEvent().get();
    answer = cmd + " " + (e ? std::to_string(vl::WaitForSingleObject(e, ms)) : std::string("none"));
  } else if (cmd == "closeevent") {
    SubscribedEvent().reset();
    answer = cmd;
  } else if (cmd == "unsubscribe") {
    ULONG cookie = 0;
    in >> cookie;
    answer = cmd + " " + peerauth::HrText(
                             Sym<decltype(&VLFPUnsubscribeAppDataChanged)>(lib, "VLFPUnsubscribeAppDataChanged")(cookie));
  } else {
    return false;
  }
  return true;
}

}  // namespace peersettings

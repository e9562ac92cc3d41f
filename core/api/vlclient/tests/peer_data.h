// The client peer's commands for attributes, secrets, protected and persistent data
// (client_peer.cpp hands every command it does not know to DataCommand). Texts: "-" is
// an empty string, "null" a null pointer; data and contents are sent and shown as text.
//   attr USER TYPE NAME           VLFPGetUserAttribute: "attr 0x<hr> <value>"
//   attrex USER TYPE NAME H       VLFPGetUserAttributeEx: "attrex 0x<hr> <value>"
//   attrnull USER TYPE NAME H     VLFPGetUserAttributeEx with a null VARIANT: "attrnull 0x<hr>"
//   putattr USER TYPE NAME FLAGS H KIND TEXT
//                                 VLFPWriteUserAttribute, KIND s (VT_BSTR), i (VT_I4),
//                                 b (VT_ARRAY | VT_UI1 of TEXT's bytes), o (VT_UNKNOWN):
//                                 "putattr 0x<hr>"
//                                 <value>: "empty", "bstr:<text>", "i4:<n>", "bytes:<text>"
//                                 or "vt<n>"
//   secretexists USER TYPE NAME   "secretexists 0x<hr>"
//   secret H NAME                 VLFPReadSecretContent: "secret 0x<hr> <content|untouched>"
//   secrets H NAME...             VLFPReadSecretContentEx: "secrets 0x<hr> <status>:<content> ..."
//   putsecret H NAME CONTENT      "putsecret 0x<hr>"
//   delsecret H NAME              "delsecret 0x<hr>"
//   protect NAME KEY FLAGS DATA   "protect 0x<hr>"
//   unprotect NAME KEY FLAGS [nullout]
//                                 "unprotect 0x<hr> <data|->"
//   persist USER TYPE NAME DATA MASK
//                                 "persist 0x<hr>"
//   readpersist USER TYPE NAME [nullout]
//                                 "readpersist 0x<hr> <data|->"
#pragma once
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "peer_auth.h"
#include "vlclient/userdata.h"
#include "vlclient/vlclient.h"
#include "vlplatform/text.h"

namespace peerdata {

using peerauth::Sym;
inline std::string Hr(HRESULT hr) { return peerauth::HrText(hr); }

// A text argument: "-" empty, "null" none.
struct Text {
  std::string text;
  std::u16string wide;
  bool null = false;
  explicit Text(const std::string& arg) : null(arg == "null") {
    if (!null && arg != "-") text = arg;
    wide = vl::W(text);
  }
  const WCHAR* W() const { return null ? nullptr : wide.c_str(); }
  CRYPTOAPI_BLOB Blob() const {
    return CRYPTOAPI_BLOB{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  }
};

inline std::string BlobText(const CRYPTOAPI_BLOB& b) {
  if (!b.pbData) return "-";
  return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData);
}

inline std::string ValueText(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY:
      return "empty";
    case VT_BSTR:
      return "bstr:" + (v.bstrVal ? vl::U8(std::u16string(v.bstrVal, SysStringLen(v.bstrVal))) : std::string());
    case VT_I4:
      return "i4:" + std::to_string(v.lVal);
    case VT_ARRAY | VT_UI1:
      return "bytes:" + std::string(static_cast<const char*>(v.parray->pvData), v.parray->rgsabound[0].cElements);
    default:
      return "vt" + std::to_string(v.vt);
  }
}

// A COM object to offer as an attribute value.
struct Thing : IUnknown {
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = this;
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
};

// False for a command it does not know.
inline bool DataCommand(void* lib, const std::string& cmd, std::istringstream& in, std::string& answer) {
  auto bufferFree = Sym<decltype(&VLFPBufferFree)>(lib, "VLFPBufferFree");
  std::string a, b, c, d;
  ULONG type = 0, h = 0, flags = 0;
  if (cmd == "attr" || cmd == "attrex" || cmd == "attrnull") {
    in >> a >> type >> b;
    if (cmd != "attr") in >> h;
    Text user(a), name(b);
    vl::Variant v;
    v.vt = VT_I4;  // VariantInit'd by the export
    HRESULT hr = cmd == "attr"
                     ? Sym<decltype(&VLFPGetUserAttribute)>(lib, "VLFPGetUserAttribute")(user.W(), type, name.W(), &v)
                     : Sym<decltype(&VLFPGetUserAttributeEx)>(lib, "VLFPGetUserAttributeEx")(
                           user.W(), type, name.W(), h, cmd == "attrnull" ? nullptr : &v);
    answer = cmd + " " + Hr(hr);
    if (cmd != "attrnull") answer += " " + ValueText(v);
  } else if (cmd == "putattr") {
    std::string kind;
    in >> a >> type >> b >> flags >> h >> kind >> c;
    Text user(a), name(b), value(c);
    vl::Variant v;
    Thing thing;
    if (kind == "s") {
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(value.W());
    } else if (kind == "i") {
      v.vt = VT_I4;
      v.lVal = std::stol(value.text);
    } else if (kind == "b") {
      v.vt = VT_ARRAY | VT_UI1;
      v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.text.size()));
      std::memcpy(v.parray->pvData, value.text.data(), value.text.size());
    } else {
      v.vt = VT_UNKNOWN;
      v.punkVal = &thing;
    }
    HRESULT hr = Sym<decltype(&VLFPWriteUserAttribute)>(lib, "VLFPWriteUserAttribute")(user.W(), type, name.W(), flags,
                                                                                       h, &v);
    if (kind == "o") v.vt = VT_EMPTY;
    answer = cmd + " " + Hr(hr);
  } else if (cmd == "secretexists") {
    in >> a >> type >> b;
    Text user(a), name(b);
    answer = cmd + " " + Hr(Sym<decltype(&VLFPDoesSecretExist)>(lib, "VLFPDoesSecretExist")(user.W(), type, name.W()));
  } else if (cmd == "secret") {
    in >> h >> a;
    Text name(a);
    static BYTE marker;
    CRYPTOAPI_BLOB content{1, &marker};
    HRESULT hr = Sym<decltype(&VLFPReadSecretContent)>(lib, "VLFPReadSecretContent")(h, name.W(), &content);
    answer = cmd + " " + Hr(hr) + " " + (content.pbData == &marker ? std::string("untouched") : BlobText(content));
    if (content.pbData != &marker) bufferFree(content.pbData);
  } else if (cmd == "secrets") {
    in >> h;
    std::vector<Text> names;
    while (in >> a) names.emplace_back(a);
    static BYTE marker;
    std::vector<VL_SECRET_REQUEST> requests(names.size());
    for (size_t i = 0; i < names.size(); ++i)
      requests[i] = VL_SECRET_REQUEST{const_cast<WCHAR*>(names[i].W()), static_cast<HRESULT>(0x12345678),
                                      CRYPTOAPI_BLOB{1, &marker}};
    HRESULT hr = Sym<decltype(&VLFPReadSecretContentEx)>(lib, "VLFPReadSecretContentEx")(
        h, static_cast<ULONG>(requests.size()), requests.data());
    answer = cmd + " " + Hr(hr);
    for (VL_SECRET_REQUEST& r : requests) {
      answer += " " + Hr(r.status) + ":" + (r.content.pbData == &marker ? std::string("untouched") : BlobText(r.content));
      if (r.content.pbData != &marker) bufferFree(r.content.pbData);
    }
  } else if (cmd == "putsecret") {
    in >> h >> a >> b;
    Text name(a), content(b);
    CRYPTOAPI_BLOB blob = content.Blob();
    answer = cmd + " " + Hr(Sym<decltype(&VLFPWriteSecretContent)>(lib, "VLFPWriteSecretContent")(
                             h, name.W(), content.null ? nullptr : &blob));
  } else if (cmd == "delsecret") {
    in >> h >> a;
    Text name(a);
    answer = cmd + " " + Hr(Sym<decltype(&VLFPDeleteSecret)>(lib, "VLFPDeleteSecret")(h, name.W()));
  } else if (cmd == "protect") {
    in >> a >> b >> flags >> c;
    Text name(a), key(b), data(c);
    CRYPTOAPI_BLOB k = key.Blob(), v = data.Blob();
    answer = cmd + " " + Hr(Sym<decltype(&VLFPWriteProtectedData)>(lib, "VLFPWriteProtectedData")(
                             name.W(), key.null ? nullptr : &k, flags, data.null ? nullptr : &v));
  } else if (cmd == "unprotect") {
    in >> a >> b >> flags >> c;
    Text name(a), key(b);
    CRYPTOAPI_BLOB k = key.Blob(), out{0, nullptr};
    HRESULT hr = Sym<decltype(&VLFPReadProtectedData)>(lib, "VLFPReadProtectedData")(
        name.W(), key.null ? nullptr : &k, flags, c == "nullout" ? nullptr : &out);
    answer = cmd + " " + Hr(hr) + " " + BlobText(out);
    bufferFree(out.pbData);
  } else if (cmd == "persist") {
    ULONG mask = 0;
    in >> a >> type >> b >> c >> mask;
    Text user(a), name(b), data(c);
    CRYPTOAPI_BLOB v = data.Blob();
    answer = cmd + " " + Hr(Sym<decltype(&VLFPWritePersistentData)>(lib, "VLFPWritePersistentData")(
                             user.W(), type, name.W(), data.null ? nullptr : &v, mask));
  } else if (cmd == "readpersist") {
    in >> a >> type >> b >> c;
    Text user(a), name(b);
    CRYPTOAPI_BLOB out{0, nullptr};
    HRESULT hr = Sym<decltype(&VLFPReadPersistentData)>(lib, "VLFPReadPersistentData")(
        user.W(), type, name.W(), c == "nullout" ? nullptr : &out);
    answer = cmd + " " + Hr(hr) + " " + BlobText(out);
    bufferFree(out.pbData);
  } else {
    return false;
  }
  return true;
}

}  // namespace peerdata

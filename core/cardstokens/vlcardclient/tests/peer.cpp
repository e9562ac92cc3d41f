// A client process of the card engine for the tests: the table's stubs over one binding.
// Empty strings are written "-"; bytes as hex ("-" none). Answers:
//   bind <endpoint> <server uid>              "hr <HRESULT>"
//   all                                      "all <status of opnum 0> ... <of 18>" (raw words)
//   get <reader> <name> <options> <pin>      "hr <HRESULT> st <word> <hex>"
//   put <reader> <name> <hex> <pin> <alg>    "hr ... st ..."
//   change <reader> <old> <new>              "hr ... st ..."
//   process <command> <reader> <options> <hex>   "hr ... st ... <hex>"
//   sign <reader> <pin> <hex>                "hr ... st ... <hex>"
//   encrypt <reader> <pin> <hex>             "hr ... st ... <hex>"
//   cardinfo <reader> <version>              "hr ... st ... <hex>"
//   readerinfo <reader> <version>            "hr ... st ... <hex>"
//   readers                                  "hr ... st ... <hex>"
//   inserted <reader>                        "hr ... st ..."
//   addprovider <class>                      "hr ... st ..."
//   unsubscribe <cookie>                     "hr ... st ..."
#include <string>
#include <vector>

#include "vlcardclient/rpcvlcardclient.h"
#include "vlcommon/cryptblob.h"
#include "vlplatform/text.h"
#include "vltest/peerline.h"

namespace r = vlcardclient::rpc;

namespace {

// The one binding that every stub call uses. It stays null until a "bind" command reaches
// RpcBindingFromStringBindingW, and it is freed only after Serve returns.
handle_t g_binding = nullptr;

// Reads one whitespace-separated token. The token "-" becomes the empty string, so empty arguments
// can travel in the line protocol; any other token is converted with vl::W.
std::u16string Arg(std::istringstream& in) {
  std::string s;
  in >> s;
  return s == "-" ? std::u16string() : vl::W(s);
}
// Decodes a hex token two digits at a time, so "0c0d" gives {0x0c, 0x0d}. The token "-" gives an
// empty vector. With an odd length the last lone digit is skipped, because the loop needs i + 1 <
// size.
std::vector<BYTE> Bytes(std::istringstream& in) {
  std::string s;
  in >> s;
  std::vector<BYTE> out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<BYTE>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}
// Base 0 lets stoul accept decimal, 0x-prefixed hex or leading-zero octal, so "16" and "0x10" both
// give 16.
ULONG Num(std::istringstream& in) {
  std::string s;
  in >> s;
  return static_cast<ULONG>(std::stoul(s, nullptr, 0));
}
// Writes n bytes as lowercase hex, two digits each, so 0xab gives "ab". With n of 0 the answer is
// "-", mirroring the input convention of Bytes and Arg.
std::string Hex(const BYTE* p, ULONG n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (ULONG i = 0; i < n; ++i) out += {d[p[i] >> 4], d[p[i] & 15]};
  return out.empty() ? "-" : out;
}

// Runs one stub call through out-parameters for a returned buffer and writes exactly one "hr ...
// st ... <hex>" line. Calls that return no buffer ignore the two pointers, so their hex stays "-".
template <class F>
void Answer(F&& call) {
  ULONG cb = 0;
  BYTE* pb = nullptr;
  error_status_t st = 0;
  HRESULT hr;
  // When the stub throws instead of returning, st stays 0 and hr carries the exception's code
  // converted by HRESULT_FROM_WIN32. This keeps "call never ran" apart from "call returned a
  // status".
  try {
    st = call(&cb, &pb);
    hr = r::HResultFromStatus(st);
  } catch (const vl::rpc::RpcException& e) {
    hr = HRESULT_FROM_WIN32(e.Code());
  }
  std::string line = "hr " + vltest::peer::Hr(hr) + " st " + vltest::peer::Hr(static_cast<int32_t>(st)) + " " + Hex(pb, cb);
  // The buffer is freed only after it has been formatted into the line, so the hex is read before
  // the memory goes.
  if (pb) _rpc_allocator::Free(pb, true);
  vltest::peer::Say(line);
}

// Every procedure once with harmless arguments: the raw status words.
std::string All() {
  // The answer starts with "all" and gains one raw status word per opnum, in opnum order.
  std::string out = "all";
  const std::u16string rd = u"R", pin = u"1234", name = u"CardID";
  BYTE in[4] = {1, 2, 3, 4};
  // The switch has cases 0 through 18 and no default. Any opnum beyond 18 would report a status of
  // 0.
  for (uint32_t op = 0; op < r::kProcedureCount; ++op) {
    // These are reset on each pass, so a buffer from one procedure is never freed twice or
    // reported by the next.
    ULONG cb = 0, cookie = 0;
    BYTE* pb = nullptr;
    error_status_t st = 0;
    try {
      switch (op) {
        case 0: st = r::SCE_ChangePIN(g_binding, rd.c_str(), pin.c_str(), u"5678"); break;
        case 1: st = r::SCE_GetReadersList(g_binding, &cb, &pb); break;
        case 2: st = r::SCE_IsCardInserted(g_binding, rd.c_str()); break;
        case 3: st = r::SCE_PutData(g_binding, rd.c_str(), u"", 0, 4, in, u"Item"); break;
        case 4: st = r::SCE_GetData(g_binding, rd.c_str(), u"", 0, 0, &cb, &pb, name.c_str()); break;
        case 5: st = r::SCE_CheckData(g_binding, rd.c_str(), pin.c_str(), 0, 4, in, u"PublicKey", &cb, &pb); break;
        case 6: st = r::SCE_EncryptData(g_binding, rd.c_str(), pin.c_str(), 0, 4, in, &cb, &pb); break;
        case 7: st = r::SCE_DecryptData(g_binding, rd.c_str(), pin.c_str(), 0, 4, in, &cb, &pb); break;
        case 8: st = r::SCE_SignData(g_binding, rd.c_str(), pin.c_str(), 0, 4, in, &cb, &pb); break;
        case 9: st = r::SCE_VerifyData(g_binding, rd.c_str(), pin.c_str(), 0, 4, in, &cb, &pb); break;
        case 10: st = r::SCE_InitializeCard(g_binding, rd.c_str(), pin.c_str(), 0); break;
        case 11: st = r::SCE_ClearCard(g_binding, rd.c_str(), pin.c_str(), 0); break;
        case 12: st = r::SCE_Subscribe(g_binding, u"peer", 1, 2, 4, in, &cookie); break;
        case 13: st = r::SCE_Unsubscribe(g_binding, 7); break;
        case 14: st = r::GetCardInfo(g_binding, rd.c_str(), 1, &cb, &pb); break;
        case 15: st = r::SCE_SetWinner(g_binding, 1, rd.c_str()); break;
        case 16: st = r::GetReaderInfo(g_binding, rd.c_str(), 1, &cb, &pb); break;
        case 17: st = r::SCE_AddReaderProvider(g_binding, u"{6B1E9A30-2F4C-4E8A-9D61-5A7C3B2E1F01}"); break;
        case 18: st = r::SCE_ProcessData(g_binding, u"Enroll", rd.c_str(), 0, 4, in, &cb, &pb); break;
      }
    } catch (const vl::rpc::RpcException& e) {
      // A thrown call puts the exception's code in place of the status word, unconverted, unlike
      // Answer.
      st = e.Code();
    }
    if (pb) _rpc_allocator::Free(pb, true);
    out += " " + vltest::peer::Hr(static_cast<int32_t>(st));
  }
  return out;
}

}  // namespace

int main() {
  // Serve hands each command word and the stream of its remaining arguments to this handler. Every
  // branch says exactly one line.
  vltest::peer::Serve([&](const std::string& cmd, std::istringstream& args) {
    if (cmd == "bind") {
      std::string endpoint;
      uid_t uid = 0;
      args >> endpoint >> uid;
      WCHAR* text = nullptr;
      // Composes an ncalrpc string binding for the endpoint. Each later step runs only while the
      // status is still 0, and the first failing status becomes the answer.
      RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncalrpc", nullptr, vl::W(endpoint).c_str(), nullptr, &text);
      if (s == 0) s = RpcBindingFromStringBindingW(text, &g_binding);
      // The composed string is freed whether or not the binding was made from it.
      RpcStringFreeW(&text);
      // The binding is accepted only for a server running under the given uid.
      if (s == 0) s = vl::rpc::BindingRequireServerUid(g_binding, uid);
      vltest::peer::Say("hr " + vltest::peer::Hr(s ? HRESULT_FROM_WIN32(static_cast<DWORD>(s)) : S_OK));
    } else if (cmd == "all") {
      vltest::peer::Say(All());
    } else if (cmd == "get") {
      const auto reader = Arg(args), name = Arg(args);
      const ULONG options = Num(args);
      const auto pin = Arg(args);
      Answer([&](ULONG* cb, BYTE** pb) {
        return r::SCE_GetData(g_binding, reader.c_str(), pin.c_str(), 0, options, cb, pb, name.c_str());
      });
    } else if (cmd == "put") {
      const auto reader = Arg(args), name = Arg(args);
      auto data = Bytes(args);
      const auto pin = Arg(args);
      const ULONG alg = Num(args);
      // With no data bytes the stub still gets a valid pointer, together with a count of 0.
      BYTE none = 0;
      Answer([&](ULONG*, BYTE**) {
        return r::SCE_PutData(g_binding, reader.c_str(), pin.c_str(), alg, static_cast<ULONG>(data.size()),
                              data.empty() ? &none : data.data(), name.c_str());
      });
    } else if (cmd == "change") {
      const auto reader = Arg(args), old = Arg(args), fresh = Arg(args);
      Answer([&](ULONG*, BYTE**) { return r::SCE_ChangePIN(g_binding, reader.c_str(), old.c_str(), fresh.c_str()); });
    } else if (cmd == "process") {
      const auto command = Arg(args), reader = Arg(args);
      const ULONG options = Num(args);
      auto data = Bytes(args);
      BYTE none = 0;
      Answer([&](ULONG* cb, BYTE** pb) {
        return r::SCE_ProcessData(g_binding, command.c_str(), reader.c_str(), options,
                                  static_cast<ULONG>(data.size()), data.empty() ? &none : data.data(), cb, pb);
      });
    } else if (cmd == "sign" || cmd == "encrypt") {
      const auto reader = Arg(args), pin = Arg(args);
      auto data = Bytes(args);
      BYTE none = 0;
      // SCE_SignData and SCE_EncryptData share one signature, so one lambda serves both commands.
      auto stub = cmd == "sign" ? r::SCE_SignData : r::SCE_EncryptData;
      Answer([&](ULONG* cb, BYTE** pb) {
        return stub(g_binding, reader.c_str(), pin.c_str(), 0, static_cast<ULONG>(data.size()),
                    data.empty() ? &none : data.data(), cb, pb);
      });
    } else if (cmd == "cardinfo" || cmd == "readerinfo") {
      const auto reader = Arg(args);
      const ULONG version = Num(args);
      // GetCardInfo and GetReaderInfo take the same arguments, so the version number read from the
      // line goes to whichever one was chosen.
      auto stub = cmd == "cardinfo" ? r::GetCardInfo : r::GetReaderInfo;
      Answer([&](ULONG* cb, BYTE** pb) { return stub(g_binding, reader.c_str(), version, cb, pb); });
    } else if (cmd == "readers") {
      Answer([&](ULONG* cb, BYTE** pb) { return r::SCE_GetReadersList(g_binding, cb, pb); });
    } else if (cmd == "inserted") {
      const auto reader = Arg(args);
      Answer([&](ULONG*, BYTE**) { return r::SCE_IsCardInserted(g_binding, reader.c_str()); });
    } else if (cmd == "addprovider") {
      const auto id = Arg(args);
      Answer([&](ULONG*, BYTE**) { return r::SCE_AddReaderProvider(g_binding, id.c_str()); });
    } else if (cmd == "unsubscribe") {
      const ULONG cookie = Num(args);
      Answer([&](ULONG*, BYTE**) { return r::SCE_Unsubscribe(g_binding, cookie); });
    } else {
      // An unknown command still gets one line, E_INVALIDARG, so the test side waiting for "hr "
      // does not hang.
      vltest::peer::Say("hr " + vltest::peer::Hr(E_INVALIDARG));
    }
  });
  // Serve has returned, so no more calls can use the binding, and it is freed if one was made.
  if (g_binding) RpcBindingFree(&g_binding);
  return 0;
}

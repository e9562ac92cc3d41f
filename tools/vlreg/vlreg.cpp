// vlreg: the registry from the command line.
//
//   vlreg query  KEY [/v NAME | /ve] [/s]
//   vlreg set    KEY [/v NAME | /ve] [/t TYPE] [/d DATA]...
//   vlreg delete KEY [/v NAME | /ve] [/f]
//   vlreg export KEY [FILE]
//   vlreg import [FILE | -]
//
// Exit codes: 0 done, 1 not found, 2 usage, 3 access denied, 4 any other failure.
// Messages go to stderr. A change that reaches HKLM\SOFTWARE\Policies is made inside the
// machine policy section (vlplatform/grouppolicy.h), so a policy rebuild never reads half
// of it; when the section cannot be taken in time nothing is written (exit 4). Import parses the whole input before it changes anything and
// applies the changes to each hive in one atomic rewrite; a file without its end line
// (cut short) or with any damaged line is refused with the line's number.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "import.h"
#include "vlplatform/errortext.h"
#include "vlplatform/grouppolicy.h"
#include "vlplatform/paths.h"
#include "vlplatform/registry.h"
#include "vlplatform/regtext.h"
#include "vlplatform/text.h"

using namespace vl;

namespace {

constexpr int kOk = 0, kNotFound = 1, kUsage = 2, kDenied = 3, kFailed = 4;

const char kUsageText[] =
    "usage:\n"
    "  vlreg query  KEY [/v NAME | /ve] [/s]\n"
    "  vlreg set    KEY [/v NAME | /ve] [/t TYPE] [/d DATA]...\n"
    "  vlreg delete KEY [/v NAME | /ve] [/f]\n"
    "  vlreg export KEY [FILE]\n"
    "  vlreg import [FILE | -]\n"
    "KEY: HKLM\\..., HKCU\\..., HKU\\..., HKCR\\... (or the HKEY_... names)\n"
    "TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY\n"
    "REG_MULTI_SZ data: repeat /d, or separate the strings with \\0 in one /d\n"
    "REG_DWORD/REG_QWORD data: decimal or 0x hex; REG_BINARY data: hex digits\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "vlreg: %s\n%s", why.c_str(), kUsageText);
  return kUsage;
}

// "Access is denied. (0x80070005)", with the owner of a foreign private root.
std::string StatusText(LSTATUS st) {
  HRESULT hr = HRESULT_FROM_WIN32(static_cast<DWORD>(st));
  return ErrorText(hr) + RootOwnerNote(hr);
}

int ExitFor(LSTATUS st) {
  switch (st) {
    case ERROR_SUCCESS:
      return kOk;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED:
      return kNotFound;
    case ERROR_ACCESS_DENIED:
      return kDenied;
    default:
      return kFailed;
  }
}

int Fail(const std::string& what, LSTATUS st) {
  std::fprintf(stderr, "vlreg: %s: %s\n", what.c_str(), StatusText(st).c_str());
  // Without VL_ROOT a missing or closed key is most often the wrong root.
  if (!paths::IsPrivateRoot() && ExitFor(st) != kFailed)
    std::fprintf(stderr, "vlreg: looked in the system registry below %s; VL_ROOT=FOLDER selects a private root\n",
                 paths::StateDir().c_str());
  return ExitFor(st);
}

// The machine policy section, held from Take until the end of the scope.
class PolicySection {
 public:
  PolicySection() = default;
  PolicySection(const PolicySection&) = delete;
  PolicySection& operator=(const PolicySection&) = delete;
  ~PolicySection() {
    if (section_) LeaveCriticalPolicySection(section_);
  }
  // Takes the section when needed. When it cannot, a message and the exit code: 4 when
  // it stayed busy, else as for the error (3 for a caller who may not take it).
  bool Take(bool needed, int& rc) {
    if (!needed) return true;
    section_ = EnterCriticalPolicySection(TRUE);
    if (section_) return true;
    DWORD err = GetLastError();
    if (err == WAIT_TIMEOUT) {
      std::fprintf(stderr, "vlreg: the machine policy section stayed busy; nothing was written\n");
      rc = kFailed;
    } else {
      std::fprintf(stderr, "vlreg: the machine policy section cannot be taken; nothing was written: %s\n",
                   StatusText(static_cast<LSTATUS>(err)).c_str());
      rc = err == ERROR_SUCCESS ? kFailed : ExitFor(static_cast<LSTATUS>(err));
    }
    return false;
  }

 private:
  VLPolicySection* section_ = nullptr;
};

struct Args {
  std::string cmd;
  std::vector<std::string> positional;
  bool haveName = false;
  std::u16string name;
  bool recursive = false;
  bool force = false;
  std::string type;
  std::vector<std::string> data;
};

bool IsSwitch(const std::string& a, const char* s) {
  return (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) && EqualsNoCase(std::string_view(a).substr(1), s);
}

int ParseArgs(int argc, char** argv, Args& a) {
  if (argc < 2) return Usage("missing command");
  a.cmd = ToLowerAscii(argv[1]);
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    auto next = [&](const char* sw, std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      (void)sw;
      return true;
    };
    std::string v;
    if (IsSwitch(s, "v")) {
      if (!next("v", v)) return Usage("/v needs a value name");
      if (a.haveName) return Usage("more than one value name");
      a.haveName = true;
      if (!Utf8ToUtf16Strict(v, a.name)) return Usage("value name is not valid UTF-8");
    } else if (IsSwitch(s, "ve")) {
      if (a.haveName) return Usage("more than one value name");
      a.haveName = true;
      a.name.clear();
    } else if (IsSwitch(s, "s")) {
      a.recursive = true;
    } else if (IsSwitch(s, "f")) {
      a.force = true;
    } else if (IsSwitch(s, "t")) {
      if (!next("t", a.type)) return Usage("/t needs a type");
    } else if (IsSwitch(s, "d")) {
      if (!next("d", v)) return Usage("/d needs data");
      a.data.push_back(v);
    } else if (s.size() > 1 && s[0] == '/' && s.find('/', 1) == std::string::npos && s.size() <= 3) {
      return Usage("unknown option " + s);
    } else {
      a.positional.push_back(s);
    }
  }
  return -1;
}

bool ParseKey(const std::string& text, RegHive& hive, std::u16string& sub) {
  std::u16string w;
  return Utf8ToUtf16Strict(text, w) && ParseRegPath(w, hive, sub);
}

std::string ValueText(DWORD type, const std::vector<uint8_t>& d) {
  char buf[64];
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return U8(RegBytesToString(d.data(), d.size()));
    case REG_MULTI_SZ: {
      std::string s;
      for (const auto& p : RegBytesToMultiString(d.data(), d.size())) {
        if (!s.empty()) s += "\\0";
        s += U8(p);
      }
      return s;
    }
    case REG_DWORD:
      if (d.size() == 4) {
        uint32_t v = uint32_t{d[0]} | (uint32_t{d[1]} << 8) | (uint32_t{d[2]} << 16) | (uint32_t{d[3]} << 24);
        std::snprintf(buf, sizeof buf, "0x%x", v);
        return buf;
      }
      break;
    case REG_QWORD:
      if (d.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<size_t>(i)];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
        return buf;
      }
      break;
    default:
      break;
  }
  std::string s;
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  return s;
}

void PrintValue(const std::u16string& name, DWORD type, const std::vector<uint8_t>& d) {
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : U8(name).c_str(), RegTypeName(type).c_str(),
              ValueText(type, d).c_str());
}

// Prints key (values, then subkeys; all levels with recursive). Returns the first error.
LSTATUS QueryKey(const RegKey& k, bool recursive) {
  std::printf("%s\n", U8(k.Path()).c_str());
  std::u16string name;
  DWORD type;
  std::vector<uint8_t> data;
  LSTATUS st = ERROR_SUCCESS;
  for (DWORD i = 0; (st = k.EnumValue(i, name, &type, &data)) == ERROR_SUCCESS; ++i) PrintValue(name, type, data);
  if (st != ERROR_NO_MORE_ITEMS && st != ERROR_ACCESS_DENIED) return st;
  std::printf("\n");
  std::vector<std::u16string> subs;
  for (DWORD i = 0; (st = k.EnumKey(i, name)) == ERROR_SUCCESS; ++i) subs.push_back(name);
  if (st != ERROR_NO_MORE_ITEMS) return st;
  LSTATUS result = ERROR_SUCCESS;
  for (const auto& s : subs) {
    if (!recursive) {
      std::printf("%s\\%s\n", U8(k.Path()).c_str(), U8(s).c_str());
      continue;
    }
    RegKey c;
    st = k.OpenSubKey(s, KEY_READ, c);
    if (st == ERROR_SUCCESS) st = QueryKey(c, true);
    if (st != ERROR_SUCCESS) {
      std::fprintf(stderr, "vlreg: %s\\%s: %s\n", U8(k.Path()).c_str(), U8(s).c_str(), StatusText(st).c_str());
      if (result == ERROR_SUCCESS) result = st;
    }
  }
  return result;
}

int CmdQuery(const Args& a) {
  if (a.positional.size() != 1) return Usage("query takes one KEY");
  RegHive hive;
  std::u16string sub;
  if (!ParseKey(a.positional[0], hive, sub)) return Usage("bad key " + a.positional[0]);
  RegKey k;
  LSTATUS st = RegKey::Open(hive, sub, KEY_READ, k);
  if (st != ERROR_SUCCESS) return Fail(a.positional[0], st);
  if (a.haveName) {
    DWORD type;
    std::vector<uint8_t> data;
    st = k.QueryValue(a.name, &type, &data);
    if (st != ERROR_SUCCESS) return Fail(a.positional[0] + " value \"" + U8(a.name) + "\"", st);
    std::printf("%s\n", U8(k.Path()).c_str());
    PrintValue(a.name, type, data);
    return kOk;
  }
  st = QueryKey(k, a.recursive);
  return ExitFor(st);
}

bool ParseNumber(const std::string& s, uint64_t max, uint64_t& v) {
  if (s.empty()) return false;
  const char* p = s.c_str();
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (*p == '\0' || *p == '-' || *p == '+' || *p == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(p, &end, base);
  if (errno || *end || n > max) return false;
  v = n;
  return true;
}

int CmdSet(const Args& a) {
  if (a.positional.size() != 1) return Usage("set takes one KEY");
  RegHive hive;
  std::u16string sub;
  if (!ParseKey(a.positional[0], hive, sub)) return Usage("bad key " + a.positional[0]);
  DWORD type = REG_SZ;
  if (!a.type.empty() && !ParseRegTypeName(a.type, type)) return Usage("unknown type " + a.type);
  std::vector<uint8_t> data;
  auto utf16 = [](const std::string& s, std::u16string& out) { return Utf8ToUtf16Strict(s, out); };
  std::u16string w;
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      if (a.data.size() > 1) return Usage("one /d for " + RegTypeName(type));
      if (!utf16(a.data.empty() ? "" : a.data[0], w)) return Usage("data is not valid UTF-8");
      data = RegStringBytes(w);
      break;
    case REG_MULTI_SZ: {
      std::vector<std::u16string> items;
      for (const auto& d : a.data) {
        size_t pos = 0;
        while (true) {
          size_t sep = d.find("\\0", pos);
          std::string item = d.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
          if (!utf16(item, w)) return Usage("data is not valid UTF-8");
          if (w.empty()) return Usage("REG_MULTI_SZ strings cannot be empty");
          items.push_back(w);
          if (sep == std::string::npos) break;
          pos = sep + 2;
        }
      }
      data = RegMultiStringBytes(items);
      break;
    }
    case REG_DWORD:
    case REG_QWORD: {
      uint64_t v;
      bool dword = type == REG_DWORD;
      if (a.data.size() != 1 || !ParseNumber(a.data[0], dword ? 0xFFFFFFFFull : ~0ull, v))
        return Usage(std::string("one /d with a ") + (dword ? "32" : "64") + "-bit number (decimal or 0x hex)");
      for (int i = 0; i < (dword ? 4 : 8); ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
      break;
    }
    case REG_BINARY: {
      std::string hex;
      for (const auto& d : a.data)
        for (char c : d)
          if (c != ',' && c != ' ') hex += c;
      if (hex.size() % 2) return Usage("REG_BINARY data needs an even number of hex digits");
      for (size_t i = 0; i < hex.size(); i += 2) {
        uint64_t b;
        std::string pair = "0x" + hex.substr(i, 2);
        if (!ParseNumber(pair, 0xFF, b)) return Usage("bad hex digits in REG_BINARY data");
        data.push_back(static_cast<uint8_t>(b));
      }
      break;
    }
    default:
      return Usage("unsupported type " + a.type);
  }
  std::u16string name = a.haveName ? a.name : std::u16string();
  // Without /t the value becomes REG_SZ; say so when it had another type before.
  DWORD oldType = type;
  RegKey existing;
  std::vector<uint8_t> oldData;
  if (a.type.empty() && RegKey::Open(hive, sub, KEY_QUERY_VALUE, existing) == ERROR_SUCCESS &&
      existing.QueryValue(name, &oldType, &oldData) != ERROR_SUCCESS)
    oldType = type;
  RegBatch b;
  b.SetValue(hive, sub, name, type, std::move(data));
  PolicySection section;
  int rc = kFailed;
  if (!section.Take(vlreg::IsMachinePolicy(hive, sub, false), rc)) return rc;
  LSTATUS st = b.Commit();
  if (st != ERROR_SUCCESS) return Fail(a.positional[0], st);
  if (oldType != type)
    std::fprintf(stderr, "vlreg: %s value \"%s\" was %s and is now %s (give /t %s to keep its type)\n",
                 a.positional[0].c_str(), a.haveName ? U8(name).c_str() : "(Default)", RegTypeName(oldType).c_str(),
                 RegTypeName(type).c_str(), RegTypeName(oldType).c_str());
  return kOk;
}

int CmdDelete(const Args& a) {
  if (a.positional.size() != 1) return Usage("delete takes one KEY");
  RegHive hive;
  std::u16string sub;
  if (!ParseKey(a.positional[0], hive, sub)) return Usage("bad key " + a.positional[0]);
  RegKey k;
  PolicySection section;
  if (a.haveName) {
    int rc = kFailed;
    if (!section.Take(vlreg::IsMachinePolicy(hive, sub, false), rc)) return rc;
    LSTATUS st = RegKey::Open(hive, sub, KEY_SET_VALUE | KEY_QUERY_VALUE, k);
    if (st == ERROR_SUCCESS) st = k.DeleteValue(a.name);
    return st == ERROR_SUCCESS ? kOk : Fail(a.positional[0] + " value \"" + U8(a.name) + "\"", st);
  }
  if (TrimView(sub).empty() || sub.find_first_not_of(u'\\') == std::u16string::npos)
    return Usage("a hive root cannot be deleted");
  LSTATUS st = RegKey::Open(hive, sub, KEY_READ, k);
  if (st != ERROR_SUCCESS) return Fail(a.positional[0], st);
  RegKeyInfo info;
  st = k.QueryInfo(info);
  if (st != ERROR_SUCCESS) return Fail(a.positional[0], st);
  if (info.subKeys && !a.force) {
    std::fprintf(stderr, "vlreg: %s has subkeys; use /f to delete the whole tree\n", a.positional[0].c_str());
    return kFailed;
  }
  RegBatch b;
  b.DeleteTree(hive, sub);
  int rc = kFailed;
  if (!section.Take(vlreg::IsMachinePolicy(hive, sub, true), rc)) return rc;
  st = b.Commit();
  return st == ERROR_SUCCESS ? kOk : Fail(a.positional[0], st);
}

// Writes key and its subtree; skipped (unreadable) keys are reported and remembered.
void ExportKey(const RegKey& k, bool parentProtected, std::string& out, LSTATUS& firstError) {
  DWORD options = 0;
  k.QueryOptions(options);
  out += FormatRegSection(k.Path());
  out += '\n';
  if (options & REG_OPTION_VOLATILE) out += "!volatile\n";
  bool prot = (options & REG_OPTION_PROTECTED) != 0;
  if (prot && !parentProtected) out += "!protected\n";
  std::u16string name;
  DWORD type;
  std::vector<uint8_t> data;
  LSTATUS st;
  for (DWORD i = 0; (st = k.EnumValue(i, name, &type, &data)) == ERROR_SUCCESS; ++i) {
    out += FormatRegValue(name, type, data);
    out += '\n';
  }
  out += '\n';
  std::vector<std::u16string> subs;
  for (DWORD i = 0; (st = k.EnumKey(i, name)) == ERROR_SUCCESS; ++i) subs.push_back(name);
  for (const auto& s : subs) {
    RegKey c;
    st = k.OpenSubKey(s, KEY_READ, c);
    if (st != ERROR_SUCCESS) {
      std::fprintf(stderr, "vlreg: skipped %s\\%s: %s\n", U8(k.Path()).c_str(), U8(s).c_str(),
                   StatusText(st).c_str());
      if (firstError == ERROR_SUCCESS) firstError = st;
      continue;
    }
    ExportKey(c, prot, out, firstError);
  }
}

int CmdExport(const Args& a) {
  if (a.positional.empty() || a.positional.size() > 2) return Usage("export takes KEY [FILE]");
  RegHive hive;
  std::u16string sub;
  if (!ParseKey(a.positional[0], hive, sub)) return Usage("bad key " + a.positional[0]);
  RegKey k;
  LSTATUS st = RegKey::Open(hive, sub, KEY_READ, k);
  if (st != ERROR_SUCCESS) return Fail(a.positional[0], st);
  std::string out = std::string(kRegFileHeader) + "\n\n";
  LSTATUS firstError = ERROR_SUCCESS;
  ExportKey(k, false, out, firstError);
  out += std::string(kRegFileEnd) + "\n";
  if (a.positional.size() == 2 && a.positional[1] != "-") {
    // The export may hold protected data: only its owner reads it.
    const std::string& file = a.positional[1];
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::fprintf(stderr, "vlreg: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
      return errno == EACCES ? kDenied : kFailed;
    }
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(fd, out.data() + off, out.size() - off);
      if (n <= 0) {
        std::fprintf(stderr, "vlreg: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
        close(fd);
        return kFailed;
      }
      off += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
      std::fprintf(stderr, "vlreg: cannot write %s: %s\n", file.c_str(), std::strerror(errno));
      return kFailed;
    }
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0) return kFailed;
  }
  return ExitFor(firstError);
}

int CmdImport(const Args& a) {
  if (a.positional.size() > 1) return Usage("import takes [FILE | -]");
  std::string file = a.positional.empty() ? "-" : a.positional[0];
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) {
      std::fprintf(stderr, "vlreg: cannot read %s: %s\n", file.c_str(), std::strerror(errno));
      return errno == ENOENT ? kNotFound : errno == EACCES ? kDenied : kFailed;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  RegBatch batch;
  std::string err;
  bool policy = false;
  if (!vlreg::PrepareImport(text, batch, err, &policy)) {
    std::fprintf(stderr, "vlreg: %s: %s\n", file.c_str(), err.c_str());
    return kFailed;
  }
  PolicySection section;
  int rc = kFailed;
  if (!section.Take(policy, rc)) return rc;
  LSTATUS st = batch.Commit();
  return st == ERROR_SUCCESS ? kOk : Fail("import " + file, st);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  int rc = ParseArgs(argc, argv, a);
  if (rc >= 0) return rc;
  if (a.cmd == "query") return CmdQuery(a);
  if (a.cmd == "set" || a.cmd == "add") return CmdSet(a);
  if (a.cmd == "delete") return CmdDelete(a);
  if (a.cmd == "export") return CmdExport(a);
  if (a.cmd == "import") return CmdImport(a);
  if (a.cmd == "help" || a.cmd == "/?" || a.cmd == "--help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  return Usage("unknown command " + std::string(argv[1]));
}

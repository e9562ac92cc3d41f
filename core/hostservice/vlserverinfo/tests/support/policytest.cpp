/*
 * Supports the server-info policy tests by building a host around the real policy provider,
 * writing registry policy in each source's layout and reading back what the provider produced.
 * SetUp points the recording event-log module at a file under this test's root, registers the
 * provider, lets a subclass add components and then calls StartHost, which initializes the host
 * and fetches info_. StopHost undoes StartHost in reverse order, and TearDown calls it before the
 * environment and root go away. Every typed writer passes raw bytes to SetValue, which resolves a
 * Source to its hive and key. Events, ProviderTrace and Ask turn the host's output into strings
 * that tests can compare.
 */
#include "policytest.h"

#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "vlcommon/eventlog.h"
#include "vlcommon/trc3reader.h"
#include "vlplatform/identity.h"
#include "vlplatform/paths.h"

namespace vltest {

namespace {

// Both module paths come from compile-time directories; SetUp registers the provider under
// CLSID_ServerInfo and the recorder under CLSID_VLEventLogService.
const std::string kProvider = std::string(VL_POLICY_MODULE_DIR) + "/libvlserverinfo.so";
const std::string kEventRec = std::string(VL_EVENTREC_MODULE_DIR) + "/libvltesteventrec.so";

// Copies n raw bytes in host byte order, so on a little-endian host SetDword(0x3) stores 03 00 00
// 00; SetDword passes 4 bytes and SetQword 8.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

}  // namespace

// Gpo, Local and Default return fixed provider keys that Hive places under HKEY_LOCAL_MACHINE;
// User breaks out of the switch and builds "<SID of uid>\\" + kUserPolicyKey, which Hive places
// under HKEY_USERS.
std::u16string Source::Key() const {
  switch (kind) {
    case Gpo:
      return kGpoKey;
    case Local:
      return kLocalKey;
    case Default:
      return kDefaultKey;
    case User:
      break;
  }
  return vl::W(vl::UserSidString(uid)) + u"\\" + kUserPolicyKey;
}

void PolicyTest::SetUp() {
  HostTest::SetUp();
  // The environment variable must be set before the recorder is registered and the host starts, so
  // that events land in this test's own file and Events sees only this test's lines.
  events_ = root_ + "/events.txt";
  setenv("VL_EVENTREC_FILE", events_.c_str(), 1);
  ASSERT_EQ(vl::RegisterInprocServer(CLSID_VLEventLogService, vl::W(kEventRec), u"event log"), S_OK);
  AddSystem(u"CServerInfo", CLSID_ServerInfo, kProvider);
  // Subclass components go in before StartHost, so they are present in the first host; a fatal
  // assertion inside AddComponents stops SetUp before any host is created.
  AddComponents();
  if (HasFatalFailure()) return;
  StartHost();
}

void PolicyTest::TearDown() {
  // The host is stopped first, so the provider's release runs while the recorder's file variable
  // and the test root still exist.
  StopHost();
  unsetenv("VL_EVENTREC_FILE");
  HostTest::TearDown();
}

void PolicyTest::StartHost() {
  RegisterHost();
  // A failed ASSERT returns from StartHost at once, leaving info_ null; Init must succeed before
  // info_ is queried.
  ASSERT_EQ(CreateHost(host_), S_OK);
  vl::ComPtr<IVLComponentInit> init;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&init)), S_OK);
  ASSERT_EQ(init->Init(), S_OK);
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&info_)), S_OK);
}

void PolicyTest::StopHost() {
  // info_ is dropped before the host so no interface outlives Term; when host_ is already null,
  // Term is skipped and only RevokeHost runs.
  info_.Reset();
  if (host_) {
    vl::ComPtr<IVLComponentInit> init;
    if (host_->QueryInterface(IID_PPV_ARGS(&init)) == S_OK) init->Term();
  }
  host_.Reset();
  RevokeHost();
}

void PolicyTest::SetValue(const Source& s, std::u16string_view name, DWORD type, const std::vector<uint8_t>& data) {
  std::u16string key = s.Key();
  std::u16string value(name);
  // Splits on the last backslash: with Local, "TOTP\\OTPLength" writes value OTPLength under
  // kLocalKey + "\\TOTP". A name without a backslash goes straight under Key().
  size_t bs = value.rfind(u'\\');
  if (bs != std::u16string::npos) {
    key += u"\\" + value.substr(0, bs);
    value = value.substr(bs + 1);
  }
  vl::RegKey k;
  // Create opens or creates the whole key path; the streamed key names the path when this fails.
  ASSERT_EQ(vl::RegKey::Create(s.Hive(), key, vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS) << vl::U8(key);
  ASSERT_EQ(k.SetValue(value, type, data.data(), data.size()), ERROR_SUCCESS);
}

void PolicyTest::SetDword(const Source& s, std::u16string_view name, DWORD v) { SetValue(s, name, vl::REG_DWORD, Bytes(&v, 4)); }
void PolicyTest::SetQword(const Source& s, std::u16string_view name, uint64_t v) { SetValue(s, name, vl::REG_QWORD, Bytes(&v, 8)); }
void PolicyTest::SetBinary(const Source& s, std::u16string_view name, const std::vector<uint8_t>& v) {
  SetValue(s, name, vl::REG_BINARY, v);
}
void PolicyTest::SetString(const Source& s, std::u16string_view name, std::u16string_view v, DWORD type) {
  std::u16string t(v);
  // The size includes the terminating NUL: "3" is stored as 2 UTF-16 units, 4 bytes.
  SetValue(s, name, type, Bytes(t.c_str(), (t.size() + 1) * 2));
}
void PolicyTest::SetMulti(const Source& s, std::u16string_view name, const std::vector<std::u16string>& v) {
  std::u16string raw;
  // Each element gets its own NUL and the list a final one: {"A","B"} gives A\0B\0\0, 5 units or
  // 10 bytes; an empty vector stores just one NUL.
  for (const auto& e : v) raw += e + u'\0';
  raw += u'\0';
  SetValue(s, name, vl::REG_MULTI_SZ, Bytes(raw.data(), raw.size() * 2));
}

// Unlike SetMulti, no terminators are added, so the caller controls every NUL; the six characters
// "A0\0 3\0\0" become 12 bytes. SetValue splits the prefix path into subkeys.
void PolicyTest::AuthNew(const Source& s, std::u16string_view policy, const std::u16string& rawChars) {
  SetValue(s, std::u16string(kVLLogonApplicationPrefix) + u"\\" + std::u16string(policy), vl::REG_MULTI_SZ,
           Bytes(rawChars.data(), rawChars.size() * 2));
}

void PolicyTest::AuthOld(const Source& s, std::u16string_view policy, const std::vector<DWORD>& values) {
  int i = 0;
  // Numbers the values from zero: {5,7} writes Rule0=5 and Rule1=7 under
  // AuthenticationPolicies\<policy>.
  for (DWORD v : values)
    SetDword(s, u"AuthenticationPolicies\\" + std::u16string(policy) + u"\\Rule" + vl::W(std::to_string(i++)), v);
}

vl::sec::TokenPtr PolicyTest::SystemCaller() { return vl::sec::TokenForUnixIdentity(vl::paths::SystemUid(), 0, getpid()); }

vl::sec::TokenPtr PolicyTest::AdminCaller(uid_t uid) {
  std::vector<gid_t> groups = {static_cast<gid_t>(uid)};
  // The admin group is added only if the group database knows it; otherwise the token has just the
  // primary group.
  if (auto g = getgrnam(vl::sec::AdminGroupName().c_str())) groups.push_back(g->gr_gid);
  auto t = vl::sec::TokenForUnixIdentity(uid, static_cast<gid_t>(uid), getpid(), &groups);
  // EXPECT rather than ASSERT: the token is still returned, while the test is marked failed.
  EXPECT_TRUE(t->IsAdministrator());
  return t;
}

vl::sec::TokenPtr PolicyTest::UserCaller(uid_t uid, uint32_t session) {
  std::vector<gid_t> groups = {static_cast<gid_t>(uid)};
  // The token is copied into a new shared Token, so setting sessionId does not alter the one
  // TokenForUnixIdentity returned.
  auto t = std::make_shared<vl::sec::Token>(*vl::sec::TokenForUnixIdentity(uid, static_cast<gid_t>(uid), getpid(), &groups));
  t->sessionId = session;
  EXPECT_FALSE(t->IsAdministrator());
  return t;
}

std::vector<std::vector<std::string>> PolicyTest::Events() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream f(events_);
  for (std::string line; std::getline(f, line);) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    // getline drops a trailing empty field, so "event|a|" yields {"event","a"}; a missing events
    // file yields no events.
    for (std::string p; std::getline(ss, p, '|');) fields.push_back(p);
    if (!fields.empty() && fields[0] == "event") out.push_back(fields);
  }
  return out;
}

void PolicyTest::TraceOn() {
  // traceDir_ stays empty until this runs; ProviderTrace then finds no directory and returns
  // nothing.
  traceDir_ = vl::paths::LogDir();
  vl::RegKey k;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Tracing", vl::KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  ASSERT_EQ(k.SetDword(u"DoTrace", 1), ERROR_SUCCESS);
  ASSERT_EQ(k.SetString(u"TracePath", vl::W(traceDir_)), ERROR_SUCCESS);
}

std::vector<std::string> PolicyTest::ProviderTrace() const {
  std::vector<std::string> out;
  VLTraceNS::TraceKey key;
  EXPECT_EQ(VLTraceNS::LoadTraceKey(key), S_OK);
  // Directory order is unspecified, so records from several matching files come out in readdir
  // order.
  if (DIR* d = opendir(traceDir_.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // Both substrings may appear anywhere in the name; other files are skipped.
      if (n.find("vlserverinfo") == std::string::npos || n.find(".trc3") == std::string::npos) continue;
      VLTraceNS::Trc3File f;
      EXPECT_EQ(VLTraceNS::ReadTrc3File(traceDir_ + "/" + n, key, f), S_OK) << n;
      for (const auto& r : f.records) out.push_back(std::string(1, r.kind) + ":" + r.text);
    }
    closedir(d);
  }
  return out;
}

// Strings are prefixed "s:", with a null pointer shown as empty. QWORDs are uppercase hex without
// padding (0x8000000000000000 gives "q:8000000000000000"). Arrays recurse and are comma-joined, as
// in "a:[d:2,s:x]"; any other type gives "".
std::string ValueString(const VL_SERVER_VALUE& v) {
  switch (v.type) {
    case VL_VALUE_STRING:
      return "s:" + vl::U8(v.pwszValue ? v.pwszValue : u"");
    case VL_VALUE_DWORD:
      return "d:" + std::to_string(v.dwValue);
    case VL_VALUE_QWORD:
      return vl::Format("q:%llX", static_cast<unsigned long long>(v.qwValue));
    case VL_VALUE_ARRAY: {
      std::string s = "a:[";
      for (DWORD i = 0; i < v.array.count; ++i) s += (i ? "," : "") + ValueString(v.array.items[i]);
      return s + "]";
    }
    default:
      return "";
  }
}

Answer Ask(IVLServerInfo* info, const std::u16string& name, HRESULT input) {
  VL_SERVER_INFO_EX req{name.c_str(), input, {}};
  Answer a;
  a.call = info->GetInfo(1, &req);
  EXPECT_EQ(req.name, name.c_str()) << "the caller's name pointer is put back";
  a.hr = req.hr;
  a.type = req.value.type;
  a.text = ValueString(req.value);
  // The value is freed only after it has been turned into text, so the Answer holds no
  // provider-owned memory.
  VlFreeServerValue(req.value);
  return a;
}

}  // namespace vltest

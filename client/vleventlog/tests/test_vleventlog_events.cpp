// Events read back from the service's datagrams: header, descriptor fields, escaping,
// the size cap, the provider identifier, and the failures of the socket.
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <regex>

#include "eventlogtest.h"
#include "vlplatform/comptr.h"

namespace {

using evtest::Key;

// Level 0 always passes the level filter, so every event here is written whatever the policy keys
// say; type 4 gives priority 86, which is facility authpriv (10 × 8 = 80) plus severity info (6),
// as the rsyslog test confirms.
class Events : public evtest::ServiceTest {};

const std::string kZero = "{00000000-0000-0000-0000-000000000000}";
const std::string kDefaultApp = "{FB4CA59D-9C36-4DA7-A1E8-E0E3FA7A77A0}";

TEST_F(Events, OneEventReadBack) {
  std::u16string lone = u"a";
  // A lone high surrogate with no low half after it; the service writes it as U+FFFD, the bytes EF
  // BF BD at the end of the expected body.
  lone += static_cast<char16_t>(0xD800);
  lone += u"z";
  // The inserts hold a newline, a tab, a pipe, a backslash and an imitation syslog header; each
  // special character is escaped (\n, \t, \|, \\), so the forged header stays inside this record's
  // body.
  ASSERT_EQ(Log(0, 4, 0x01101031, {u"line\nbreak", u"t\tb|s\\", u"x\nVeltrane-Ostrel[1]: forged", lone}, 0x1600),
            S_OK);
  std::string d = Next();
  std::regex header(R"(^<86>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] \d\d:\d\d:\d\d )"
                    R"(Veltrane-Ostrel\[(\d+)\]: )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(d, m, header)) << d;
  // Group 1 is the month, so group 2 is the process id in the tag.
  EXPECT_EQ(m[2].str(), std::to_string(getpid()));
  EXPECT_EQ(Body(d), "event=0x01101031 id=0x1031 version=0 channel=16 level=4 opcode=0x00 task=0x1600 keyword=0x0 "
                     "provider=" + kZero + " inserts=4|line\\nbreak|t\\tb\\|s\\\\|x\\nVeltrane-Ostrel[1]: forged|"
                     "a\xEF\xBF\xBDz");
  // No raw newline anywhere: the record stays on one line, so a receiver cannot read the forged
  // header as a second record.
  EXPECT_EQ(d.find('\n'), std::string::npos);
  // The four raw bytes that Log passes are never written.
  EXPECT_EQ(d.find("RAW"), std::string::npos);
  EXPECT_TRUE(Nothing());  // one datagram
}

TEST_F(Events, TypesGiveLevelAndSeverity) {
  struct Row {
    DWORD type;
    int pri, level;
  } rows[] = {{1, 83, 2}, {2, 84, 3}, {0, 86, 4}, {4, 86, 4}, {8, 86, 4}, {16, 86, 4}};
  for (const Row& r : rows) {
    ASSERT_EQ(Log(1, r.type, 0x40000001), S_OK);
    std::string d = Next();
    EXPECT_EQ(d.rfind("<" + std::to_string(r.pri) + ">", 0), 0u) << r.type << ": " << d;
    EXPECT_NE(Body(d).find(" level=" + std::to_string(r.level) + " "), std::string::npos) << d;
    EXPECT_NE(Body(d).find(" inserts=0"), std::string::npos) << d;
  }
}

TEST_F(Events, HugeInsertIsCapped) {
  std::u16string big;
  while (big.size() < (1u << 20)) big += u"\u00E9\\\u20AC\U0001F600";
  ASSERT_EQ(Log(0, 1, 0xC0000001, {big, u"after"}), S_OK);
  std::string d = Next();
  // The record is cut just under the 8192-byte cap and ends with the marker: a backslash and three
  // dots.
  ASSERT_LE(d.size(), 8192u);
  EXPECT_GT(d.size(), 8180u);
  EXPECT_EQ(d.substr(d.size() - 4), "\\...");
  std::u16string back;
  // Strict UTF-8 decoding succeeds, so the cut never splits a multi-byte character.
  EXPECT_TRUE(vl::Utf8ToUtf16Strict(d, back));
  // Inserts after the one that was cut are dropped, and nothing spills into a second datagram.
  EXPECT_EQ(d.find("after"), std::string::npos);
  EXPECT_TRUE(Nothing());
}

TEST_F(Events, IdentFollowsDefaultSource) {
  // Space, slash and ü each become one hyphen, while dot, underscore and hyphen stay; the result
  // is cut to 32 characters: My-source--.x_y-z-01234567890123.
  Key(kEventLogKey).SetString(u"DefaultSource", u"My source/\u00FC.x_y-z 0123456789012345678901234567890");
  ASSERT_EQ(Log(0, 4, 0x40000001), S_OK);
  std::string d = Next();
  EXPECT_NE(d.find(" My-source--.x_y-z-01234567890123[" + std::to_string(getpid()) + "]: "), std::string::npos) << d;
  EXPECT_EQ(VlSyslogIdent(u""), "Veltrane-Ostrel");
  // The emoji, a surrogate pair, becomes a single hyphen, so replacement goes by code point; an
  // empty source gives the default tag.
  EXPECT_EQ(VlSyslogIdent(u"a\U0001F600b"), "a-b");
}

// Provider: a registered publisher, else the default application when DefaultSource is set,
// else zero.
TEST_F(Events, ProviderTable) {
  const std::u16string app = vl::GuidToWString(VL_DEFAULT_LOG_APPLICATION);
  std::u16string publishers = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WINEVT\\Publishers\\";
  ASSERT_EQ(Log(0, 4, 0x40000001), S_OK);
  EXPECT_NE(Next().find("provider=" + kZero), std::string::npos);
  Key(kEventLogKey).SetString(u"DefaultSource", u"Src");
  ASSERT_EQ(Log(0, 4, 0x40000001), S_OK);
  EXPECT_NE(Next().find("provider=" + kDefaultApp), std::string::npos);

  constexpr GUID kApp = vl::GuidLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  // Creating these keys under Publishers makes kApp and a second GUID registered publishers.
  Key(publishers + vl::GuidToWString(kApp));
  Key(publishers + u"{11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(CVLLog().Log(0, 4, 0, 0x40000001, 0, nullptr, 0, nullptr, kApp), S_OK);
  EXPECT_NE(Next().find("provider=" + vl::GuidToString(kApp)), std::string::npos);

  // One object: its first event fixes the provider; a null name is refused.
  vl::ComPtr<Ivleventlog> log = evtest::NewObject();
  ASSERT_TRUE(log);
  std::u16string first = vl::GuidToWString(kApp);
  ASSERT_EQ(log->LogEvent(first.c_str(), 0, 4, 0, 1, 0, nullptr, 0, nullptr), S_OK);
  EXPECT_NE(Next().find("provider=" + vl::GuidToString(kApp)), std::string::npos);
  // Another registered publisher on the same object still reports kApp, because the first event
  // fixed the provider.
  ASSERT_EQ(log->LogEvent(u"{11111111-2222-3333-4444-555555555555}", 0, 4, 0, 2, 0, nullptr, 0, nullptr), S_OK);
  EXPECT_NE(Next().find("provider=" + vl::GuidToString(kApp)), std::string::npos);
  // A null application is refused before anything is sent, as Nothing confirms.
  EXPECT_EQ(log->LogEvent(nullptr, 0, 4, 0, 3, 0, nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_TRUE(Nothing());

  vl::ComPtr<IClassFactory> f;
  ASSERT_EQ(CoGetClassObject(CLSID_VLEventLogService, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&f)), S_OK);
  vl::ComPtr<IUnknown> inner;
  // The class is not aggregatable, so passing an outer unknown is refused.
  EXPECT_EQ(f->CreateInstance(log.Get(), IID_IUnknown, reinterpret_cast<void**>(inner.GetAddressOf())),
            CLASS_E_NOAGGREGATION);
}

TEST_F(Events, SocketFailures) {
  // Nobody at the path.
  Key(kEventLogKey).SetString(u"SyslogSocket", vl::W(root_ + "/none.sock"));
  EXPECT_EQ(Log(0, 1, 0xC0000001), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // A relative path is not used.
  Key(kEventLogKey).SetString(u"SyslogSocket", u"log.sock");
  // A relative socket path fails without being resolved against the working directory, although
  // log.sock exists in the test's root.
  EXPECT_TRUE(FAILED(Log(0, 1, 0xC0000001)));
  // A stream socket at the path.
  std::string stream = root_ + "/stream.sock";
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stream.c_str());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  Key(kEventLogKey).SetString(u"SyslogSocket", vl::W(stream));
  // A datagram send cannot reach a listening stream socket, so the call fails.
  EXPECT_TRUE(FAILED(Log(0, 1, 0xC0000001)));
  close(s);

  // A receiver that never reads: the queue fills, then a call fails within the bound.
  std::string stuck = root_ + "/stuck.sock";
  int sfd = -1;
  ASSERT_EQ(vl::BindDatagramReceiver(stuck, 0600, 4096, sfd), 0);
  Key(kEventLogKey).SetString(u"SyslogSocket", vl::W(stuck));
  // With a 6000-character insert, each record is several kilobytes, so a receiver that never reads
  // fills its queue after a few sends.
  std::u16string big(6000, u'x');
  HRESULT hr = S_OK;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000 && hr == S_OK; ++i) {
    // start is reset before each call, so took measures only the last, failing call, which the
    // one-second send timeout should end well under 5 s.
    start = std::chrono::steady_clock::now();
    hr = Log(0, 1, 0xC0000001, {big});
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_LT(took, std::chrono::seconds(5));
  close(sfd);
}

}  // namespace

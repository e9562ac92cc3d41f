// The mailslot channel: datagram rules of the reader, reader and pool delivery, names,
// the socket file, and writers whose receiver has gone.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>

#include "callback_fixture.h"
#include "vlcallback/src/mailslot.h"
#include "vlplatform/guid.h"
#include "vlplatform/text.h"
#include "vltest/peer.h"

namespace {

struct Got {
  ULONG code;
  std::string payload;
  bool nullPayload;
  DWORD thread;
};

struct Sink {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Got> got;
  vl::Event* hold = nullptr;  // the first pool datagram waits for it

  static void Handler(void* ctx, ULONG code, const BYTE* p, ULONG n) {
    auto* s = static_cast<Sink*>(ctx);
    bool wait = false;
    {
      std::lock_guard<std::mutex> g(s->m);
      s->got.push_back({code, std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const BYTE*>("")), n),
                        p == nullptr, GetCurrentThreadId()});
      s->cv.notify_all();
      wait = s->hold && code != 0 && s->got.size() == 1;
    }
    if (wait) vl::WaitForSingleObject(s->hold, 5000);
  }
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
  std::vector<Got> All() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
};

class MailslotTest : public cbtest::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    name_ = vl::GuidToWString(vl::NewGuid());
    server_ = std::make_unique<CVLMailslotServer>(name_, 1, kMailslotAccessOpen);
    ASSERT_TRUE(server_->IsCreated()) << std::hex << server_->CreateError();
    ASSERT_EQ(server_->StartMessageHandling(&Sink::Handler, &sink_), S_OK);
  }
  void TearDown() override {
    server_.reset();
    RootFixture::TearDown();
  }
  std::u16string name_;
  Sink sink_;
  std::unique_ptr<CVLMailslotServer> server_;
};

TEST_F(MailslotTest, ReaderRulesForNumbersAndSizes) {
  CVLMailslotClient client(name_, u"");
  ASSERT_TRUE(client.IsOpen()) << std::hex << client.OpenError();
  // Code 0 is handled on the reader in arrival order, which makes the sequence exact.
  const BYTE a[] = {'a'};
  EXPECT_EQ(client.SendRaw(0xFFFFFFFFu, 0, a, 1), S_OK);  // equals the initial "last": dropped
  EXPECT_EQ(client.SendRaw(7, 0, nullptr, 0), S_OK);       // header only: null payload, length 0
  EXPECT_EQ(client.SendRaw(7, 0, a, 1), S_OK);             // same number again: dropped
  EXPECT_EQ(client.SendRaw(8, 0, reinterpret_cast<const BYTE*>("b"), 1), S_OK);
  EXPECT_EQ(client.SendRaw(7, 0, reinterpret_cast<const BYTE*>("c"), 1), S_OK);  // not the last one: taken
  // 7 bytes: shorter than the header, ignored.
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, server_->Path().c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(fd, "1234567", 7, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 7);
    close(fd);
  }
  EXPECT_EQ(client.SendRaw(9, 0, reinterpret_cast<const BYTE*>("d"), 1), S_OK);
  ASSERT_TRUE(sink_.Wait(4));
  auto got = sink_.All();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].nullPayload);
  EXPECT_EQ(got[0].payload, "");
  EXPECT_EQ(got[1].payload, "b");
  EXPECT_EQ(got[2].payload, "c");
  EXPECT_EQ(got[3].payload, "d");
}

TEST_F(MailslotTest, CodeZeroOvertakesThePoolWhichKeepsItsOrder) {
  vl::Event hold(true, false);
  sink_.hold = &hold;
  CVLMailslotClient client(name_, u".");
  ASSERT_TRUE(client.IsOpen());
  for (const char* p : {"p1", "p2", "p3"})
    ASSERT_EQ(client.SendMessage(kMailslotCodePool, reinterpret_cast<const BYTE*>(p), 2), S_OK);
  ASSERT_TRUE(sink_.Wait(1));  // p1 is held on the pool thread, p2 and p3 wait
  ASSERT_EQ(client.SendMessage(0, reinterpret_cast<const BYTE*>("r1"), 2), S_OK);
  ASSERT_TRUE(sink_.Wait(2));  // r1 on the reader
  hold.Set();
  ASSERT_TRUE(sink_.Wait(4));
  auto got = sink_.All();
  std::vector<std::string> order;
  for (auto& g : got) order.push_back(g.payload);
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "r1", "p2", "p3"}));
  EXPECT_NE(got[1].thread, got[0].thread);  // reader and pool
  EXPECT_EQ(got[2].thread, got[0].thread);
  EXPECT_EQ(got[1].code, 0u);
  EXPECT_EQ(got[0].code, kMailslotCodePool);
}

TEST_F(MailslotTest, SocketFileAndFolderModes) {
  struct stat st {};
  ASSERT_EQ(lstat(server_->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(lstat(vlmailslot::Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(server_->Path(), root_ + "/run/veltrane/mailslot/" + vl::U8(name_));
  // The reader's start answers once; a second start is S_FALSE.
  EXPECT_EQ(server_->StartMessageHandling(&Sink::Handler, &sink_), S_FALSE);
}

TEST_F(MailslotTest, AFolderAnotherUserMadeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the folder to another uid needs root";
  server_.reset();
  const std::string dir = vlmailslot::Folder();
  ASSERT_EQ(rename(dir.c_str(), (dir + ".aside").c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 01777), 0);
  ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  ASSERT_EQ(chown(dir.c_str(), vltest::kNobody, vltest::kNobody), 0);
  CVLMailslotServer planted(vl::GuidToWString(vl::NewGuid()), 1, kMailslotAccessOpen);
  EXPECT_FALSE(planted.IsCreated());
  EXPECT_EQ(planted.CreateError(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

TEST_F(MailslotTest, OnlyBracedGuidNamesBecomePaths) {
  std::string lower = vl::U8(name_);
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  for (std::u16string bad : {std::u16string(u"../../x"), std::u16string(u""), vl::W(lower),
                             name_.substr(1, 36), name_ + u"/", std::u16string(u"{..}"),
                             u"{" + name_.substr(1, 35) + u"/}"}) {
    CVLMailslotClient c(bad, u"");
    EXPECT_FALSE(c.IsOpen());
    EXPECT_EQ(c.OpenError(), HRESULT_FROM_WIN32(ERROR_INVALID_NAME)) << vl::U8(bad);
    EXPECT_EQ(c.SendMessage(1, nullptr, 0), HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    CVLMailslotServer s(bad, 1, kMailslotAccessOpen);
    EXPECT_FALSE(s.IsCreated());
    EXPECT_EQ(s.StartMessageHandling(&Sink::Handler, &sink_), E_HANDLE);
  }
  EXPECT_EQ(CVLMailslotClient(name_, u"otherhost").OpenError(), HRESULT_FROM_WIN32(53));
  EXPECT_EQ(CVLMailslotClient(vl::GuidToWString(vl::NewGuid()), u"").OpenError(),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(server_->StartMessageHandling(nullptr, nullptr), S_FALSE);
}

TEST_F(MailslotTest, WriterWhoseReceiverHasGone) {
  CVLMailslotClient client(name_, u"");
  ASSERT_TRUE(client.IsOpen());
  ASSERT_EQ(client.SendMessage(0, reinterpret_cast<const BYTE*>("x"), 1), S_OK);
  ASSERT_TRUE(sink_.Wait(1));
  std::string path = server_->Path();
  server_.reset();  // stops the reader while it waits, closes and removes the socket
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(client.SendMessage(0, reinterpret_cast<const BYTE*>("y"), 1), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  CVLMailslotClient late(name_, u"");
  EXPECT_EQ(late.OpenError(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(late.SendMessage(0, nullptr, 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(MailslotTest, LargeDatagramArrivesWhole) {
  CVLMailslotClient client(name_, u"");
  std::string big(600 * 1024, 'z');
  big[0] = 'A';
  big.back() = 'Z';
  ASSERT_EQ(client.SendMessage(1, reinterpret_cast<const BYTE*>(big.data()), static_cast<ULONG>(big.size())), S_OK);
  ASSERT_TRUE(sink_.Wait(1));
  EXPECT_EQ(sink_.All()[0].payload, big);
}

}  // namespace

namespace {

TEST_F(MailslotTest, SendToAReceiverThatDoesNotReadIsBounded) {
  // A mailslot whose reader never runs: its queue fills, and the writer gives up after
  // the send time-out instead of blocking a service thread for good.
  std::u16string name = vl::GuidToWString(vl::NewGuid());
  CVLMailslotServer stalled(name, 1, kMailslotAccessOpen);
  ASSERT_TRUE(stalled.IsCreated());
  const DWORD saved = VLMailslotLimits::sendTimeoutMs.exchange(100);
  CVLMailslotClient client(name, u"");
  VLMailslotLimits::sendTimeoutMs = saved;
  ASSERT_TRUE(client.IsOpen());
  HRESULT hr = S_OK;
  int sent = 0;
  for (; sent < 10000 && hr == S_OK; ++sent) hr = client.SendMessage(1, reinterpret_cast<const BYTE*>("q"), 1);
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  EXPECT_LT(sent, 10000);
}

}  // namespace

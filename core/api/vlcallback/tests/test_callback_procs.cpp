// The callback transport between real processes: a client process with its callback
// object, a service process with the proxy built from the client's packet, and an
// intruder of another uid.
#include <sys/stat.h>

#include <sstream>

#include "callback_fixture.h"
#include "vlcallback/src/mailslot.h"
#include "vlcommon/asn.h"
#include "vltest/files.h"

namespace {

class ProcsTest : public cbtest::RootFixture {
 protected:
  void SetUp() override {
    RootFixture::SetUp();
    // The service side creates the proxy by class id from the registry.
    auto reg = reinterpret_cast<PFN_DllRegisterServer>(vlcallback::GetCallbackDllProc("DllRegisterServer"));
    ASSERT_EQ(reg(), S_OK);
  }
  struct Event {
    std::string group, type, p0, tid;
  };
  static Event Parse(const std::string& s) {
    Event e;
    std::istringstream in(s);
    in >> e.group >> e.type >> e.p0 >> e.tid;
    return e;
  }
};

TEST_F(ProcsTest, EventsReachTheClientInOrderWithStatusOvertaking) {
  cbtest::Peer client({"client", "gate"});
  std::string packet = client.Expect("packet ");
  ASSERT_NE(packet, "<none>");
  cbtest::Peer service({"service", packet});
  ASSERT_EQ(service.Expect("init "), "00000000");
  // Five pool events; the client holds the first until a status event has arrived.
  ASSERT_EQ(service.Ask("send 3 10 5 0", "sent "), "00000000");
  // Once the first is being delivered, a status event sent after all five overtakes
  // the four still queued.
  std::vector<Event> got;
  got.push_back(Parse(client.Expect("event ")));
  ASSERT_EQ(service.Ask("send 4 501 1 100", "sent "), "00000000");
  for (int i = 1; i < 6; ++i) got.push_back(Parse(client.Expect("event ")));
  std::vector<std::string> order;
  for (auto& e : got) order.push_back(e.group + "/" + e.p0);
  EXPECT_EQ(order, (std::vector<std::string>{"3/0", "4/100", "3/1", "3/2", "3/3", "3/4"}));
  EXPECT_NE(got[1].tid, got[0].tid);  // the reader thread, not the pool thread
  for (int i = 2; i < 6; ++i) EXPECT_EQ(got[i].tid, got[0].tid);

  EXPECT_EQ(service.Ask("alive", "alive "), "00000000");
  ASSERT_EQ(client.Ask("term", "termed"), "");
  EXPECT_EQ(service.Ask("alive", "alive "), "80070002");
  EXPECT_EQ(service.Ask("send 3 10 1 0", "sent "), "80070002");
  client.Say("quit");
  service.Say("quit");
  EXPECT_EQ(client.Wait(5000), 0);
  EXPECT_EQ(service.Wait(5000), 0);
}

TEST_F(ProcsTest, ClientThatWasKilledIsNotAlive) {
  cbtest::Peer client({"client"});
  std::string packet = client.Expect("packet ");
  cbtest::Peer service({"service", packet});
  ASSERT_EQ(service.Expect("init "), "00000000");
  EXPECT_EQ(service.Ask("alive", "alive "), "00000000");
  client.Kill();
  EXPECT_EQ(service.Ask("alive", "alive "), "80070002");
  EXPECT_EQ(service.Ask("send 4 501 1 0", "sent "), "80070002");
  service.Say("quit");
}

TEST_F(ProcsTest, AnotherUserCannotInjectDatagrams) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the intruder as uid 65534";
  cbtest::Peer client({"client"});
  std::string packet = client.Expect("packet ");
  cbtest::Peer service({"service", packet});
  ASSERT_EQ(service.Expect("init "), "00000000");

  // The socket file is the owner's only: the intruder cannot even open it.
  {
    cbtest::Peer intruder({"inject", packet}, vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody));
    EXPECT_EQ(intruder.Expect("init "), "80070005");
    intruder.Say("quit");
  }
  // Even with the file opened up, the receiver drops what another user sends.
  std::vector<uint8_t> bytes = vltest::Hex(packet);
  CRYPTOAPI_BLOB pb{static_cast<DWORD>(bytes.size()), bytes.data()};
  CVLMarshalPacket parsed;
  ASSERT_EQ(parsed.Decode(&pb), S_OK);
  std::string path = vlmailslot::PathOf(parsed.mailslotName);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  {
    cbtest::Peer intruder({"inject", packet}, vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody));
    ASSERT_EQ(intruder.Expect("init "), "00000000");
    EXPECT_EQ(intruder.Ask("send 4 501 3 666", "sent "), "00000000");  // the kernel took them
    intruder.Say("quit");
    EXPECT_EQ(intruder.Wait(5000), 0);
  }
  ASSERT_EQ(service.Ask("send 4 501 1 7", "sent "), "00000000");
  std::string first = client.Expect("event ");
  EXPECT_EQ(first.substr(0, 8), "4 501 7 ") << first;  // the service's marker, nothing before it
  client.Say("quit");
  service.Say("quit");
}

}  // namespace

// Attributes, secrets, protected data and persistent data from client processes against
// the host in this process: the fake user database and authentication contexts, the
// real credential storage, and the persistent-data access masks with real callers of
// other accounts.
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "authtest.h"

namespace {

using cltest::ClientPeer;

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
constexpr uid_t kDaemon = 1, kBin = 2;

class ClientDataTest : public cltest::AuthTest {
 protected:
  size_t CallCount() { return History().size(); }
  // The handle of a new context of user, opened by client c.
  static std::string Context(ClientPeer& c, const std::string& user) {
    std::string answer = c.Do("ctx " + user + " 3");
    EXPECT_EQ(answer.rfind("ctx 0x00000000 ", 0), 0u) << answer;
    return answer.substr(answer.rfind(' ') + 1);
  }
};

TEST_F(ClientDataTest, AttributesCarryTheirValuesAndTheContextsCredentials) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  EXPECT_EQ(c.Do("attr alice 3 color"), "attr 0x800401F0 empty");
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");

  // Handle 0: no context is asked, the database gets an empty credential blob.
  EXPECT_EQ(c.Do("putattr alice 3 color 5 0 s blue"), "putattr 0x00000000");
  EXPECT_EQ(c.Do("attr alice 3 color"), "attr 0x00000000 bstr:blue");
  EXPECT_EQ(c.Do("attrex alice 3 color 0"), "attrex 0x00000000 bstr:blue");
  EXPECT_EQ(c.Do("putattr alice 3 photo 0 0 b xyz"), "putattr 0x00000000");
  EXPECT_EQ(c.Do("attr alice 3 photo"), "attr 0x00000000 bytes:xyz");
  EXPECT_EQ(Calls("PutAttribute"),
            (std::vector<std::string>{"PutAttribute alice color 5 -", "PutAttribute alice photo 0 -"}));
  EXPECT_EQ(Calls("GetAttributeEx"), (std::vector<std::string>{"GetAttributeEx alice color -"}));
  EXPECT_TRUE(Calls("GetCredentials").empty());

  // With a context: the credentials it holds for the attribute's name reach the database.
  const std::string h = Context(c, "alice");
  EXPECT_EQ(c.Do("attrex alice 3 color " + h), "attrex 0x00000000 bstr:blue");
  EXPECT_EQ(c.Do("putattr alice 3 color 1 " + h + " i 42"), "putattr 0x00000000");
  EXPECT_EQ(Calls("GetCredentials"),
            (std::vector<std::string>{"GetCredentials " + h + " color", "GetCredentials " + h + " color"}));
  // "cred:color" as hexadecimal bytes.
  EXPECT_EQ(Calls("GetAttributeEx").back(), "GetAttributeEx alice color 637265643A636F6C6F72");
  EXPECT_EQ(Calls("PutAttribute").back(), "PutAttribute alice color 1 637265643A636F6C6F72");
  EXPECT_EQ(c.Do("attr alice 3 color"), "attr 0x00000000 i4:42");

  // A failed read: the database's result and an empty value; unknown users likewise.
  fake_->Script("GetAttribute", E_ACCESSDENIED, "", 0);
  EXPECT_EQ(c.Do("attr alice 3 color"), "attr 0x80070005 empty");
  fake_->Script("GetUser", HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER), "", 0);
  EXPECT_EQ(c.Do("attrex bob 3 color 0"), "attrex 0x80070525 empty");

  // Refused before anything is sent: a null VARIANT, an object value.
  size_t before = CallCount();
  EXPECT_EQ(c.Do("attrnull alice 3 color 0"), "attrnull 0x80070057");
  EXPECT_EQ(c.Do("putattr alice 3 color 0 0 o -"), "putattr 0x80020008");
  EXPECT_EQ(CallCount(), before);
  c.Say("term");
}

TEST_F(ClientDataTest, SecretsThroughAContext) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  EXPECT_EQ(c.Do("secret 1 s1"), "secret 0x800401F0 untouched");
  ASSERT_EQ(c.Do("init"), "VLFPInit 0x00000000");
  const std::string h = Context(c, "alice");
  EXPECT_EQ(c.Do("putsecret " + h + " s1 one"), "putsecret 0x00000000");
  EXPECT_EQ(c.Do("putsecret " + h + " s2 two"), "putsecret 0x00000000");
  EXPECT_EQ(c.Do("putsecret " + h + " s3 three"), "putsecret 0x00000000");
  EXPECT_EQ(c.Do("secretexists alice 3 s2"), "secretexists 0x00000000");
  EXPECT_EQ(c.Do("secretexists alice 3 s9"), "secretexists 0x80070002");

  // The operation refuses the second: S_OK overall, the refusal and no content in its entry.
  fake_->Script("ReadSecrets", S_OK, "s2", 0);
  EXPECT_EQ(c.Do("secrets " + h + " s1 s2 s3"), "secrets 0x00000000 0x00000000:one 0x80070005:- 0x00000000:three");
  EXPECT_EQ(c.Do("secret " + h + " s3"), "secret 0x00000000 three");
  EXPECT_EQ(c.Do("secret " + h + " s2"), "secret 0x80070005 untouched");
  EXPECT_EQ(c.Do("secret " + h + " s9"), "secret 0x80070002 untouched");
  EXPECT_EQ(c.Do("secrets " + h), "secrets 0x00000000");

  // Refused before anything is sent: an empty name to read, a null content to write.
  size_t before = CallCount();
  EXPECT_EQ(c.Do("secret " + h + " -"), "secret 0x80070057 untouched");
  EXPECT_EQ(c.Do("putsecret " + h + " s4 null"), "putsecret 0x8000FFFF");
  EXPECT_EQ(CallCount(), before);

  EXPECT_EQ(c.Do("delsecret " + h + " s1"), "delsecret 0x00000000");
  EXPECT_EQ(c.Do("secretexists alice 3 s1"), "secretexists 0x80070002");

  // A destroyed handle: the operation list's failure, no content.
  EXPECT_EQ(c.Do("ctxdestroy " + h), "ctxdestroy 0x00000000");
  EXPECT_EQ(c.Do("secret " + h + " s3"), "secret 0x80070002 untouched");
  EXPECT_EQ(c.Do("secrets " + h + " s3"), "secrets 0x80070002 0x12345678:-");
  EXPECT_EQ(c.Do("putsecret " + h + " s3 x"), "putsecret 0x80070002");
  EXPECT_EQ(c.Do("delsecret " + h + " s3"), "delsecret 0x80070002");
  c.Say("term");
}

TEST_F(ClientDataTest, ProtectedDataStaysInItsSession) {
  ClientPeer a(static_cast<uid_t>(-1), 5), b(static_cast<uid_t>(-1), 6);
  ASSERT_TRUE(a.Ready() && b.Ready());
  EXPECT_EQ(a.Do("protect item null 0 hello"), "protect 0x800401F0");
  ASSERT_EQ(a.Do("init"), "VLFPInit 0x00000000");
  ASSERT_EQ(b.Do("init"), "VLFPInit 0x00000000");

  // Written with a null key: read back with an empty one, only in the writer's session.
  EXPECT_EQ(a.Do("protect item null 0 hello"), "protect 0x00000000");
  EXPECT_EQ(b.Do("unprotect item - 0"), "unprotect 0x80070002 -");
  EXPECT_EQ(a.Do("unprotect item - 0"), "unprotect 0x00000000 hello");
  EXPECT_EQ(a.Do("unprotect item - 0"), "unprotect 0x80070002 -");  // read once

  // Flag 2: of no session.
  EXPECT_EQ(a.Do("protect fus null 2 switch"), "protect 0x00000000");
  EXPECT_EQ(b.Do("unprotect fus null 2"), "unprotect 0x00000000 switch");

  // A key enciphers the stored copy; a null out pointer still reads (and wipes) it.
  EXPECT_EQ(a.Do("protect keyed k3y 0 plain"), "protect 0x00000000");
  EXPECT_EQ(a.Do("unprotect keyed k3y 0"), "unprotect 0x00000000 plain");
  EXPECT_EQ(a.Do("protect gone null 0 data"), "protect 0x00000000");
  EXPECT_EQ(a.Do("unprotect gone null 0 nullout"), "unprotect 0x00000000 -");
  EXPECT_EQ(a.Do("unprotect gone null 0"), "unprotect 0x80070002 -");
  a.Say("term");
  b.Say("term");
}

TEST_F(ClientDataTest, ProtectedDataIsNotReplacedByAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 65534";
  OpenMailslotFolder();
  ClientPeer writer(kDaemon, 5), other(vltest::kNobody, 5);
  ASSERT_TRUE(writer.Ready() && other.Ready());
  ASSERT_EQ(writer.Do("init"), "VLFPInit 0x00000000");
  ASSERT_EQ(other.Do("init"), "VLFPInit 0x00000000");
  // Flag 1: the writer reads it back. The other account's write of the name is an item
  // of its own, and its removal removes only that.
  EXPECT_EQ(writer.Do("protect item null 1 mine"), "protect 0x00000000");
  EXPECT_EQ(other.Do("protect item null 1 theirs"), "protect 0x00000000");
  EXPECT_EQ(other.Do("protect item null 0 -"), "protect 0x00000000");
  EXPECT_EQ(writer.Do("unprotect item null 0"), "unprotect 0x00000000 mine");
  EXPECT_EQ(other.Do("unprotect item null 0"), "unprotect 0x80070002 -");

  // Written first by the other account, under the writer's key: the writer's own write
  // still works, and each reads its own item.
  EXPECT_EQ(other.Do("protect VL_KIOSK_USERNAME k3y 1 spoof"), "protect 0x00000000");
  EXPECT_EQ(writer.Do("protect VL_KIOSK_USERNAME k3y 1 real"), "protect 0x00000000");
  EXPECT_EQ(writer.Do("unprotect VL_KIOSK_USERNAME k3y 0"), "unprotect 0x00000000 real");
  EXPECT_EQ(writer.Do("unprotect VL_KIOSK_USERNAME k3y 0"), "unprotect 0x80070005 -");
  EXPECT_EQ(other.Do("unprotect VL_KIOSK_USERNAME k3y 0"), "unprotect 0x00000000 spoof");

  // Of no session and open to every reader, likewise.
  EXPECT_EQ(other.Do("protect fus null 6 spoof"), "protect 0x00000000");
  EXPECT_EQ(writer.Do("protect fus null 6 real"), "protect 0x00000000");
  EXPECT_EQ(writer.Do("unprotect fus null 2"), "unprotect 0x00000000 real");
  EXPECT_EQ(other.Do("unprotect fus null 2"), "unprotect 0x00000000 spoof");
}

// Persistent data: the callers, the masks, and who passes.
class PersistentDataTest : public ClientDataTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uids 1, 2 and 65534";
    ClientDataTest::SetUp();
  }
  void AddComponents() override {
    ClientDataTest::AddComponents();
    // An ordinary account made an administrator: the host's admin group is daemon's. Set
    // before the host's threads start; the private root resets the variable when it goes.
    setenv("VL_ADMIN_GROUP", "daemon", 1);
  }
};

TEST_F(PersistentDataTest, MasksAgainstCallers) {
  const std::string owner = Sam(kBin) + " 3 ";
  std::map<std::string, std::unique_ptr<ClientPeer>> callers;
  callers["system"] = std::make_unique<ClientPeer>();
  callers["admin"] = std::make_unique<ClientPeer>(kDaemon);
  callers["owner"] = std::make_unique<ClientPeer>(kBin);
  callers["other"] = std::make_unique<ClientPeer>(vltest::kNobody);
  for (auto& [who, c] : callers) ASSERT_TRUE(c->Ready()) << who;
  ClientPeer& system = *callers["system"];

  struct Case {
    const char* mask;
    const char* allowed;  // callers granted read and write, in the order below
  } cases[] = {
      {"0x30", "owner"},
      {"0x00", "system admin owner other"},
      {"0xC0", "system admin owner other"},
      {"0x03", "system"},
      {"0x0C", "system admin"},
  };
  const char* order[] = {"system", "admin", "owner", "other"};
  for (const Case& k : cases) {
    const std::string name = std::string("item") + k.mask;
    const std::string mask = std::to_string(std::stoul(k.mask, nullptr, 16));
    ASSERT_EQ(system.Do("persist " + owner + name + " first " + mask), "persist 0x00000000") << k.mask;
    for (const char* who : order) {
      bool granted = std::string(" ") .append(k.allowed).append(" ").find(std::string(" ") + who + " ") !=
                     std::string::npos;
      ClientPeer& c = *callers[who];
      EXPECT_EQ(c.Do("readpersist " + owner + name),
                granted ? "readpersist 0x00000000 first" : "readpersist 0x80070005 -")
          << k.mask << " read by " << who;
      EXPECT_EQ(c.Do("persist " + owner + name + " first " + mask),
                granted ? "persist 0x00000000" : "persist 0x80070005")
          << k.mask << " written by " << who;
    }
  }

  // The first write: the owner, an administrator and the system account, not another user.
  EXPECT_EQ(callers["owner"]->Do("persist " + owner + "byowner mine 48"), "persist 0x00000000");
  EXPECT_EQ(callers["admin"]->Do("persist " + owner + "byadmin theirs 48"), "persist 0x00000000");
  EXPECT_EQ(callers["other"]->Do("persist " + owner + "byother lockout 0"), "persist 0x80070005");
  EXPECT_EQ(callers["owner"]->Do("readpersist " + owner + "byadmin"), "readpersist 0x00000000 theirs");
  EXPECT_EQ(system.Do("readpersist " + owner + "byother"), "readpersist 0x80070002 -");
  // So the owner is not locked out: the name is still free for them.
  EXPECT_EQ(callers["owner"]->Do("persist " + owner + "byother mine 48"), "persist 0x00000000");

  // An empty blob deletes, after the same check.
  EXPECT_EQ(callers["other"]->Do("persist " + owner + "byowner - 0"), "persist 0x80070005");
  EXPECT_EQ(callers["owner"]->Do("readpersist " + owner + "byowner nullout"), "readpersist 0x00000000 -");
  EXPECT_EQ(callers["owner"]->Do("persist " + owner + "byowner - 0"), "persist 0x00000000");
  EXPECT_EQ(callers["owner"]->Do("readpersist " + owner + "byowner"), "readpersist 0x80070002 -");
}

// Another ordinary account against a user's records, with the user itself, an
// administrator and the system account beside it: who gets what.
TEST_F(PersistentDataTest, OnlyTheUserAnAdministratorOrTheSystemActsForTheUser) {
  OpenMailslotFolder();
  const std::string owner = Sam(kBin);
  std::map<std::string, std::unique_ptr<ClientPeer>> callers;
  callers["system"] = std::make_unique<ClientPeer>();
  callers["admin"] = std::make_unique<ClientPeer>(kDaemon);
  callers["owner"] = std::make_unique<ClientPeer>(kBin);
  callers["other"] = std::make_unique<ClientPeer>(vltest::kNobody);
  for (auto& [who, c] : callers) {
    ASSERT_TRUE(c->Ready()) << who;
    ASSERT_EQ(c->Do("init"), "VLFPInit 0x00000000") << who;
  }
  ClientPeer& system = *callers["system"];
  ASSERT_EQ(system.Do("putattr " + owner + " 3 color 0 0 s blue"), "putattr 0x00000000");
  const std::string h = Context(system, owner);
  ASSERT_EQ(system.Do("putsecret " + h + " pin one"), "putsecret 0x00000000");
  fake_->Script("GetLastAuthentication", S_OK, owner + ":secret", 7);

  // The second word of each answer is its HRESULT.
  auto result = [](const std::string& answer) {
    size_t at = answer.find(' ') + 1;
    return answer.substr(at, answer.find(' ', at) - at);
  };
  struct Case {
    std::string command;
    const char* allowed;
  } cases[] = {
      {"attr " + owner + " 3 color", "system admin owner"},
      {"attrex " + owner + " 3 color 0", "system admin owner"},
      {"putattr " + owner + " 3 color 0 0 s changed", "system admin owner"},
      {"putattr " + owner + " 3 fresh 0 0 s planted", "system admin owner"},
      {"secretexists " + owner + " 3 pin", "system admin owner"},
      {"export " + owner + " 3 0", "system admin owner"},
      {"exportall 0", "system admin"},
      {"createuser " + owner + " 3 -", "system admin owner"},
      {"createuser madeup 3 -", "system admin"},
      {"oslinfo", "system admin owner"},
  };
  const char* order[] = {"system", "admin", "owner", "other"};
  for (const Case& k : cases) {
    for (const char* who : order) {
      const bool granted = (std::string(" ") + k.allowed + " ").find(std::string(" ") + who + " ") != std::string::npos;
      EXPECT_EQ(result(callers[who]->Do(k.command)), granted ? "0x00000000" : "0x80070005") << k.command << " by " << who;
    }
  }
  // A context another account opens for the user releases none of the user's secrets.
  ClientPeer& other = *callers["other"];
  const std::string theirs = Context(other, owner);
  EXPECT_EQ(other.Do("secret " + theirs + " pin"), "secret 0x80070005 untouched");
  EXPECT_EQ(other.Do("putsecret " + theirs + " pin two"), "putsecret 0x80070005");
  EXPECT_EQ(other.Do("delsecret " + theirs + " pin"), "delsecret 0x80070005");
  EXPECT_EQ(callers["owner"]->Do("secret " + Context(*callers["owner"], owner) + " pin"), "secret 0x00000000 one");
  // The refused writes changed nothing: the last granted ones stand.
  EXPECT_EQ(callers["owner"]->Do("attr " + owner + " 3 color"), "attr 0x00000000 bstr:changed");
  for (auto& [who, c] : callers) c->Say("term");
}

TEST_F(ClientDataTest, PersistentDataNeedsNoInitAndReportsAStoppedListener) {
  ClientPeer c;
  ASSERT_TRUE(c.Ready());
  EXPECT_EQ(c.Do("persist alice 3 LastUsedCertificate cert 192"), "persist 0x00000000");
  EXPECT_EQ(c.Do("readpersist alice 3 LastUsedCertificate"), "readpersist 0x00000000 cert");
  // An unknown user: the user database's failure.
  fake_->Script("GetUser", HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER), "", 0);
  EXPECT_EQ(c.Do("readpersist bob 3 LastUsedCertificate"), "readpersist 0x80070525 -");
  listener_->StopListening();
  EXPECT_EQ(c.Do("persist alice 3 LastUsedCertificate cert 192"), "persist 0x800706BA");
  EXPECT_EQ(c.Do("readpersist alice 3 LastUsedCertificate"), "readpersist 0x800706BA -");
}

}  // namespace

// A registration on a match-on-device reader from a client process, end to end: the host
// object in this process with the multiplexor over test vendor 1 (whose secure reader is
// in the client's console session and whose image conversion is in place), the real
// registration operations and the fake outside services holding the user's payload. The
// client (another account when the test runs as root) opens an authentication context and
// a registration for its window in front; the reader's reports travel from the vendor's
// sink through the multiplexor to the operation and reach the window as messages; the
// commit keeps the finger on the reader, a registration left uncommitted takes it back.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <sstream>

#include "opclienttest.h"
#include "vlcommon/nameresult.h"
#include "vlinterfaces/outside.h"
#include "vlplatform/identity.h"
#include "vlplatform/text.h"

namespace {

using cltest::ClientPeer;
using cltest::kSession;

inline constexpr GUID kSecure = vl::GuidLiteral("5EAD0000-0003-4001-8000-0000000005EC");
// Window message codes.
constexpr int kError = 1, kReconnect = 3, kQuality = 4, kImageReady = 7, kFeatureSetAdded = 8,
              kRegistrationCompleted = 9;

class SecureRegistrationTest : public cltest::WithTestDevices<cltest::HostProcessTest> {
 protected:
  void AddComponents() override {
    WithTestDevices::AddComponents();
    if (HasFatalFailure()) return;
    // The console session is the client account's.
    uid_ = getuid() == 0 ? vltest::kNobody : getuid();
    sid_ = vl::UserSidString(uid_);
    vl::session::SessionInfo console;
    console.id = kSession;
    console.console = console.connected = console.active = true;
    console.uid = uid_;
    console.user = "u" + std::to_string(uid_);
    ASSERT_EQ(vl::session::WriteSessionTable({console}), ERROR_SUCCESS);
    // The callback transport's folder, as an installation provides it.
    const std::string mailslots = vl::paths::RunDir() + "/mailslot";
    ASSERT_TRUE(vl::paths::MakeDirs(vl::paths::RunDir(), 0755));
    ASSERT_TRUE(mkdir(mailslots.c_str(), 01777) == 0 || errno == EEXIST);
    ASSERT_EQ(chmod(mailslots.c_str(), 01777), 0);
    reinterpret_cast<PFN_VLTestVendorAddSecureReader>(dlsym(vendor_, "VLTestVendorAddSecureReader"))(kSession,
                                                                                                      &kSecure);
    report_ = reinterpret_cast<PFN_VLTestVendorSecureReport>(dlsym(vendor_, "VLTestVendorSecureReport"));
    onReader_ = reinterpret_cast<PFN_VLTestVendorEnrolledFingers>(dlsym(vendor_, "VLTestVendorEnrolledFingers"));
    ASSERT_TRUE(report_ && onReader_);
    // The registration operations and the fingerprint engine their capture base loads.
    for (const char* m : {"/libvlfingerops.so", "/libvlmatcher.so"})
      ASSERT_EQ(cltest::RegisterModule(vl::paths::ModuleDir() + m), S_OK) << m;
  }
  void SetUp() override {
    WithTestDevices::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(vltest::WaitFor([&] { return !Journal("V1 Init").empty(); })) << "the vendor was not loaded";
    // The payload the registration hands the reader, in the user database.
    vl::ComPtr<IVLUsers> users;
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&users)), S_OK);
    vl::ComPtr<IUnknown> user;
    const std::u16string sid = vl::W(sid_);
    ASSERT_EQ(users->GetUser(sid.c_str(), VL_USER_NAME_SID, user.GetAddressOf()), S_OK);
    vl::ComPtr<IVLUserPayload> payload;
    ASSERT_EQ(user.As(&payload), S_OK);
    BYTE bytes[32];
    std::fill(std::begin(bytes), std::end(bytes), BYTE{0x5A});
    CRYPTOAPI_BLOB blob{sizeof bytes, bytes};
    ASSERT_EQ(payload->SetPayload(&blob), S_OK);
  }

  std::vector<std::string> Journal(const std::string& prefix) const {
    return cltest::LinesStartingWith(journal_, prefix);
  }
  std::string Mask(ULONG finger) const {
    return vl::U8(vl::GuidToWString(kSecure)) + " " + vl::U8(vl::ToUpper(vl::W(sid_))) + " " +
           std::to_string(1u << finger);
  }
  ULONG OnReader() const { return onReader_(&kSecure, vl::W(sid_).c_str()); }

  // A started client with an authentication context of its account; the context's handle.
  std::string Prepare(ClientPeer& c) {
    EXPECT_TRUE(c.Ready());
    EXPECT_EQ(c.Do("init"), "VLFPInit 0x00000000");
    const std::string line = c.Do("ctx " + sid_ + " " + std::to_string(VL_USER_NAME_SID));
    auto ctx = Words(line);
    EXPECT_TRUE(ctx.size() == 3 && ctx[1] == "0x00000000") << line;
    return ctx.size() == 3 ? ctx[2] : "0";
  }
  // A registration of finger on the secure reader under the context for a new window w in
  // front, started; its handle (0 on failure), once the reader runs its enrolment (the
  // n-th of the test).
  ULONG Register(ClientPeer& c, const std::string& w, const std::string& ctx, ULONG finger, size_t n) {
    EXPECT_EQ(c.Do("win " + w).rfind("win " + w + " 0x", 0), 0u);
    EXPECT_EQ(c.Do("fg " + w), "fg 0");
    const std::string line = c.Do("wreg " + w + " " + vl::U8(vl::GuidToWString(kSecure)) + " " + sid_ + " " +
                                  std::to_string(VL_USER_NAME_SID) + " " + ctx);
    auto reg = Words(line);
    EXPECT_TRUE(reg.size() == 3 && reg[1] == "0x00000000") << line;
    if (reg.size() != 3 || reg[1] != "0x00000000") return 0;
    EXPECT_EQ(c.Do("startreg " + reg[2] + " " + std::to_string(finger)), "startreg 0x00000000");
    EXPECT_TRUE(vltest::WaitFor([&] { return Journal("V1 StartEnrollment").size() >= n; }));
    const auto started = Journal("V1 StartEnrollment");
    EXPECT_EQ(started.size(), n);
    if (started.size() != n) return 0;
    EXPECT_EQ(started.back(), "V1 StartEnrollment " + Mask(finger));
    return std::stoul(reg[2]);
  }
  // Destroys a registration of a window (the stop notification is left to a pool thread,
  // and the release of the callback object may cancel it).
  static void Destroy(ClientPeer& c, ULONG h) {
    EXPECT_EQ(c.Do("destroy " + std::to_string(h)), "destroy 0x800703E5");
  }
  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  // The message codes of window w so far, waiting for n of them or (untilCode) for code n.
  static std::vector<int> Messages(ClientPeer& c, const std::string& w, int n, bool untilCode = false) {
    auto words = Words(c.Do((untilCode ? "msguntil " : "msgs ") + w + " " + std::to_string(n)));
    std::vector<int> out;
    for (size_t i = 2; i < words.size(); ++i) out.push_back(std::stoi(words[i]));
    return out;
  }

  uid_t uid_ = 0;
  std::string sid_;
  PFN_VLTestVendorSecureReport report_ = nullptr;
  PFN_VLTestVendorEnrolledFingers onReader_ = nullptr;
};

TEST_F(SecureRegistrationTest, ReaderReportsReachTheClientAndTheCommitKeepsTheFinger) {
  ClientPeer c(uid_, kSession);
  const std::string ctx = Prepare(c);
  // The reader is there; each report is the reader's sample event and then the
  // registration's quality result and progress.
  const ULONG h = Register(c, "a", ctx, 6, 1);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(report_(&kSecure, 9, S_OK), S_OK);  // one more sample needed
  ASSERT_EQ(report_(&kSecure, 8, S_OK), S_OK);  // committed on the reader
  EXPECT_EQ(Messages(c, "a", kRegistrationCompleted, true),
            (std::vector<int>{kReconnect, kImageReady, kQuality, kFeatureSetAdded, kImageReady, kQuality,
                              kRegistrationCompleted}));
  EXPECT_EQ(OnReader(), 1u << 6);
  EXPECT_EQ(c.Do("commit " + std::to_string(h)), "commit 0x00000000");
  Destroy(c, h);

  // Not committed: the finger leaves the reader with the registration.
  const ULONG uncommitted = Register(c, "b", ctx, 2, 2);
  ASSERT_NE(uncommitted, 0u);
  ASSERT_EQ(report_(&kSecure, 8, S_OK), S_OK);
  EXPECT_EQ(Messages(c, "b", kRegistrationCompleted, true),
            (std::vector<int>{kReconnect, kImageReady, kQuality, kRegistrationCompleted}));
  EXPECT_EQ(OnReader(), (1u << 6) | (1u << 2));
  Destroy(c, uncommitted);
  EXPECT_TRUE(vltest::WaitFor([&] { return OnReader() == 1u << 6; })) << OnReader();
  EXPECT_EQ(Journal("V1 RemoveEnrolledFingers"), (std::vector<std::string>{"V1 RemoveEnrolledFingers " + Mask(2)}));

  // A failure of the reader reaches the window; nothing is enrolled.
  const ULONG failed = Register(c, "c", ctx, 3, 3);
  ASSERT_NE(failed, 0u);
  ASSERT_EQ(report_(&kSecure, 10, HRESULT_FROM_WIN32(ERROR_NOT_READY)), S_OK);
  EXPECT_EQ(Messages(c, "c", kError, true), (std::vector<int>{kReconnect, kImageReady, kError}));
  Destroy(c, failed);
  EXPECT_EQ(OnReader(), 1u << 6);  // the committed finger stayed throughout
  c.Say("term");
}

}  // namespace

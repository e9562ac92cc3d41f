// Who may create a capture operation: the priority-1 descriptor, the image-out policy, and
// the caller the access check records. Callers are set as the RPC server sets them.
#include "fingeropstest.h"

namespace fotest {
namespace {

constexpr uid_t kUser = 4242;

class AccessTest : public FingerOpsTest {
 protected:
  HRESULT Create(vl::sec::TokenPtr caller, ULONG priority, LONG type, CTestCaptureOp** raw = nullptr) {
    CTestCaptureOp* op = nullptr;
    ops_.push_back(NewOp(&op));
    if (raw) *raw = op;
    return CreateOn(op, std::move(caller), priority, type);
  }
  static HRESULT CreateOn(CTestCaptureOp* op, vl::sec::TokenPtr caller, ULONG priority, LONG type) {
    auto scope = As(std::move(caller));
    OP_PARAMS_SUBSCRIBE params{priority, static_cast<ULONG>(getpid()), GUID{}};
    return op->CreateOperation(nullptr, &params, nullptr, 0, 0, type);
  }
  void TearDown() override {
    ops_.clear();  // before the engine goes with the host
    FingerOpsTest::TearDown();
  }
  std::vector<vl::ComPtr<IVLGetTemplateOp>> ops_;
};

TEST_F(AccessTest, PriorityOneIsForAdministratorsAndTheSystem) {
  CTestCaptureOp* op = nullptr;
  EXPECT_EQ(Create(UserCaller(kUser), 1, VL_SAMPLE_TYPE_VERIFY, &op), E_ACCESSDENIED);
  EXPECT_EQ(Create(AdminCaller(), 1, VL_SAMPLE_TYPE_VERIFY), S_OK);
  EXPECT_EQ(Create(SystemCaller(), 1, VL_SAMPLE_TYPE_VERIFY), S_OK);
  // Any other priority is open to every user; the check records who asked.
  for (ULONG priority : {2u, 3u, 4u, 5u}) {
    CTestCaptureOp* granted = nullptr;
    auto user = UserCaller(kUser);
    EXPECT_EQ(Create(user, priority, VL_SAMPLE_TYPE_VERIFY, &granted), S_OK) << priority;
    EXPECT_TRUE(granted->GetCallerSid() == user->user);
  }
  // A refused caller can try again on the same object; a later success holds.
  EXPECT_EQ(CreateOn(op, SystemCaller(), 1, VL_SAMPLE_TYPE_VERIFY), S_OK);
  EXPECT_EQ(CreateOn(op, UserCaller(kUser), 2, VL_SAMPLE_TYPE_VERIFY), S_FALSE);
}

TEST_F(AccessTest, ImageOutNeedsThePolicy) {
  struct Case {
    LONG type;
    bool imageOut;
  } cases[] = {{0, true}, {4, true}, {5, true}, {13, true}, {1, false}, {2, false}, {3, false}, {11, false}};
  for (DWORD policy : {0u, 1u}) {
    SetPolicy(u"AllowFPRedirect", policy);
    for (const Case& c : cases) {
      CTestCaptureOp* op = nullptr;
      const HRESULT want = c.imageOut && policy == 0 ? E_ACCESSDENIED : S_OK;
      EXPECT_EQ(Create(UserCaller(kUser), 2, c.type, &op), want) << "type " << c.type << " policy " << policy;
      if (want == S_OK) {
        EXPECT_EQ(op->Requested(), c.type == 0 ? 4 : c.type);  // type 0 is a raw image
      }
    }
  }
}

// An attempt that passed the access check but was refused later leaves no grant behind
// for a stricter attempt on the same object.
TEST_F(AccessTest, EachAttemptBuildsItsOwnDescriptor) {
  SetPolicy(u"AllowFPRedirect", 0);
  CTestCaptureOp* op = nullptr;
  EXPECT_EQ(Create(UserCaller(kUser), 2, VL_SAMPLE_TYPE_IMAGE, &op), E_ACCESSDENIED);
  EXPECT_EQ(CreateOn(op, UserCaller(kUser), 1, VL_SAMPLE_TYPE_VERIFY), E_ACCESSDENIED);
  EXPECT_EQ(CreateOn(op, AdminCaller(), 1, VL_SAMPLE_TYPE_VERIFY), S_OK);
}

}  // namespace
}  // namespace fotest

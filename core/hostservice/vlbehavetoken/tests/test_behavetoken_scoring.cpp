// The scoring-service wrapper against the stand-in service: thresholds, training scores,
// matching over several samples, capture checks, service failures and the user's item.
#include "behavetest.h"
#include "vlbehavetoken/src/rurirodiru.h"
#include "vlcommon/records.h"

namespace bttest {
namespace {

// Each test gets a helper whose Init has already succeeded against the scripted service; tests
// that need a failed Init build a helper of their own.
class ScoringTest : public BehaveTest {
 protected:
  void SetUp() override {
    BehaveTest::SetUp();
    if (HasFatalFailure()) return;
    // Process fails with the kept Init result while that result is a failure, so the fixture stops
    // here before any test body can use a helper in that state.
    ASSERT_EQ(sdk_.Init(), S_OK);
  }
  CRurirodIruSDKHelper sdk_;
};

// The policy is read again at each call, so setting it in the loop changes the very next
// _BCsdkGetThreshold without a new Init.
TEST_F(ScoringTest, ThresholdsFromPolicy) {
  const struct {
    DWORD policy;
    double threshold;
  } cases[] = {{100, 1.0}, {101, 0.75}, {0, 0.75}, {static_cast<DWORD>(-5), 0.75}, {42, 0.42}, {1, 0.01}};
  EXPECT_DOUBLE_EQ(sdk_._BCsdkGetThreshold(), 0.75);  // not set
  for (const auto& c : cases) {
    Policy(u"BCMatchingThreshold", c.policy);
    EXPECT_DOUBLE_EQ(sdk_._BCsdkGetThreshold(), c.threshold) << static_cast<int>(c.policy);
  }
}

// Training through _train: the score from the service's flag and the session count.
TEST_F(ScoringTest, TrainingScores) {
  // Tracing starts before the loop so each case can look for its own progress text in the trace.
  TraceOn();
  const struct {
    DWORD minimum;
    const char16_t* user;  // the record before; Process adds one session
    const char* trained;
    LONG score;
    const char* trace;
  } cases[] = {
      {0, u"S6|a=100.000", "trained 1", 70, "so it's 3 sessions left"},
      {10, u"S11|a=100.000", "trained 0", 75, "It's required only 10 sessions by policy"},
      {10, u"S9|a=100.000", "trained 1", 100, "Training complete in 10 sessions."},
      {0, u"S2|a=100.000", "trained 0", 30, "Trained 30 percents."},
      {4, u"", "trained 0", 25, "Trained 25 percents."},
  };
  // Worked numbers: "S2" under the default minimum of 10 becomes 3 sessions and scores 30, and the
  // empty record under a minimum of 4 becomes 1 session and scores 25.
  for (const auto& c : cases) {
    SCOPED_TRACE(vl::U8(c.user));
    Policy(u"BCMinTrainingCount", c.minimum);
    Script({c.trained});
    ClearServiceHistory();
    CComBlob rec = Record(c.user, 0, 0);
    LONG score = -1;
    // Every case here, including a complete training scored 100, ends with
    // SEC_E_INCOMPLETE_CREDENTIALS, so callers cannot tell success from that result alone.
    EXPECT_EQ(sdk_._train(Timings({"a:110,b:50"}).Get(), rec, &score), SEC_E_INCOMPLETE_CREDENTIALS);
    EXPECT_EQ(score, c.score);
    BSDataRecord after(rec);
    EXPECT_EQ(after.GetScore(), c.score);
    std::u16string user;
    after.GetUserRecord(user);
    // The record's options equal the session count after the leading 'S' of the returned user
    // record; std::stol stops at the '|', so "S7|a=..." gives 7.
    EXPECT_EQ(after.GetOptions(), std::stol(vl::U8(user).substr(1)));
    // The service was asked even for an empty user record.
    auto processed = ServiceHistory("Process ");
    ASSERT_EQ(processed.size(), 1u);
    // rfind at position 0 is a prefix test: the history line starts with the capture text and then
    // the prior user record in brackets.
    EXPECT_EQ(processed[0].rfind("Process a:110,b:50 [" + vl::U8(c.user) + "]", 0), 0u) << processed[0];
    EXPECT_TRUE(Has(OwnTrace(), c.trace)) << c.trace;
  }
}

// A policy of 80 makes the threshold 0.8, so in "0.5,0.9" the second sample matches and in
// "0.5,0.6" no sample reaches it.
TEST_F(ScoringTest, MatchOverSeveralSamples) {
  Policy(u"BCMatchingThreshold", 80);
  const std::u16string trainedUser = u"S5|a=100.000;b=200.000";
  const struct {
    const char* what;
    std::vector<std::string> script;
    HRESULT hr;
    bool update;
  } cases[] = {
      {"second sample matches, record adapted", {"trained 1", "score 0.5,0.9"}, S_OK, true},
      {"second sample matches, record kept", {"trained 1", "score 0.5,0.9", "adapt 0"}, S_OK, false},
      {"no sample matches", {"trained 1", "score 0.5,0.6"}, SEC_E_UNKNOWN_CREDENTIALS, false},
      {"service not trained", {"trained 0"}, SEC_E_INCOMPLETE_CREDENTIALS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script(c.script);
    ClearServiceHistory();
    CComBlob rec = Record(trainedUser, 100, 5);
    const std::string before(reinterpret_cast<char*>(rec.pbData), rec.cbData);
    // update starts at the opposite of the expected value, so the check that follows proves _match
    // wrote it.
    bool update = !c.update;
    LONG score = -1;
    EXPECT_EQ(sdk_._match(Timings({"a:100,b:200", "a:101,b:199"}).Get(), rec, &update, &score), c.hr);
    EXPECT_EQ(update, c.update);
    // The record's bytes change exactly when update is reported true, and stay as they were
    // otherwise.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.pbData), rec.cbData) == before, !c.update);
    // A match stops at the sample that matched.
    EXPECT_EQ(ServiceHistory("Process ").size(), 2u);
    if (c.hr == S_OK && c.update) {
      EXPECT_EQ(score, 100);
    }
  }
  // A first sample that matches ends the loop there.
  Script({"trained 1", "score 0.95,0.1"});
  ClearServiceHistory();
  CComBlob rec = Record(trainedUser, 100, 5);
  bool update = false;
  // With 0.95 on the first sample, the second sample is never sent to the service.
  EXPECT_EQ(sdk_._match(Timings({"a:100", "a:100"}).Get(), rec, &update), S_OK);
  EXPECT_EQ(ServiceHistory("Process ").size(), 1u);
  // Without a user record there is nothing to match against.
  CComBlob none = Record(u"", 100, 5);
  // A record without a user record gives SEC_E_INCOMPLETE_CREDENTIALS, the same result as a
  // service that is not trained.
  EXPECT_EQ(sdk_._match(Timings({"a:100"}).Get(), none, &update), SEC_E_INCOMPLETE_CREDENTIALS);
}

TEST_F(ScoringTest, CaptureChecks) {
  std::string plain = "a:120,b:80";
  // The protected bytes differ from the plain text, yet the case with encryption 1 expects the
  // service to receive the plain timings.
  CVLBioSample scrambled(CRYPTOAPI_BLOB{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())},
                         VL_SAMPLE_TYPE_IMAGE);
  scrambled.Protect();
  const std::string protectedBytes(reinterpret_cast<char*>(scrambled.Data.pbData), scrambled.Data.cbData);
  ASSERT_NE(protectedBytes, plain);
  // Nine samples are one more than kMaxSamples, so the whole array is refused before any sample is
  // scored.
  std::vector<SampleSpec> nine(9, SampleSpec{plain});
  const struct {
    const char* what;
    vl::Bstr captures;
    HRESULT hr;
    const char* processed;  // the capture the service saw, or null for no Process
  } cases[] = {
      {"plain", Captures({SampleSpec{plain}}), SEC_E_INCOMPLETE_CREDENTIALS, "Process a:120,b:80 "},
      {"scrambled", Captures({SampleSpec{protectedBytes, 0x100, 1, 1, 1}}), SEC_E_INCOMPLETE_CREDENTIALS,
       "Process a:120,b:80 "},
      {"factor", Captures({SampleSpec{plain, 8}}), VL_E_UNSUPPORTED_TYPE, nullptr},
      {"type", Captures({SampleSpec{plain, 0x100, 2}}), VL_E_UNSUPPORTED_TYPE, nullptr},
      {"version", Captures({SampleSpec{plain, 0x100, 1, 0x102}}), VL_E_UNSUPPORTED_TYPE, nullptr},
      {"version low byte", Captures({SampleSpec{plain, 0x100, 1, 0x201}}), SEC_E_INCOMPLETE_CREDENTIALS,
       "Process a:120,b:80 "},
      {"empty capture", Captures({SampleSpec{""}}), E_INVALIDARG, nullptr},
      {"nine samples", Captures(nine), NTE_BAD_DATA, nullptr},
      {"no sample", vl::Bstr(u"[]"), NTE_BAD_DATA, nullptr},
      {"not an array", vl::Bstr(u"{}"), NTE_BAD_DATA, nullptr},
      {"not JSON", vl::Bstr(u"[{"), NTE_BAD_DATA, nullptr},
      {"sample not an object", vl::Bstr(u"[5]"), NTE_BAD_TYPE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script({"trained 0"});
    ClearServiceHistory();
    // The script answers "trained 0", so every capture that reaches the service ends with
    // SEC_E_INCOMPLETE_CREDENTIALS.
    CComBlob rec = Record(u"S1|a=100.000", 10, 1);
    EXPECT_EQ(sdk_._train(c.captures.Get(), rec), c.hr);
    auto processed = ServiceHistory("Process ");
    if (!c.processed) {
      EXPECT_TRUE(processed.empty());
    } else {
      ASSERT_FALSE(processed.empty());
      EXPECT_EQ(processed[0].rfind(c.processed, 0), 0u) << processed[0];
    }
  }
  // The nine samples are refused by _match too, before any scoring.
  ClearServiceHistory();
  CComBlob rec = Record(u"S5|a=100.000", 100, 5);
  bool update = true;
  EXPECT_EQ(sdk_._match(Captures(nine).Get(), rec, &update), NTE_BAD_DATA);
  // Even a refused array sets update to false.
  EXPECT_FALSE(update);
  EXPECT_TRUE(ServiceHistory("Process ").empty());
}

TEST_F(ScoringTest, ServiceFailures) {
  TraceOn();
  // A service-level failure: its text is traced and it is returned.
  Script({"result 0x80004005 keyboard went away"});
  CComBlob rec = Record(u"S1|a=100.000", 10, 1);
  EXPECT_EQ(sdk_._train(Timings({"a:100"}).Get(), rec), E_FAIL);
  EXPECT_TRUE(Has(OwnTrace(), "Error 80004005: keyboard went away"));
  // A record the service cannot read fails in the service, not here.
  Script({});
  CComBlob bad = Record(u"garbage", 10, 1);
  EXPECT_EQ(sdk_._train(Timings({"a:100"}).Get(), bad), E_INVALIDARG);
  // A record the service cannot read makes TrainingCount return 0 instead of an error.
  EXPECT_EQ(sdk_.TrainingCount(vl::Bstr(u"garbage").Get()), 0);

  // A failed Init fails every Process.
  Script({"init 0x80040154"});
  CRurirodIruSDKHelper failed;
  EXPECT_EQ(failed.Init(), static_cast<HRESULT>(0x80040154));
  ClearServiceHistory();
  // The second round shows that the failed Init result is still returned, and no Process ever
  // reaches the service.
  for (int i = 0; i < 2; ++i) {
    vl::Bstr user(u"S1|a=1.000");
    // Process takes the user record in and out as a BSTR, so ownership leaves the wrapper for the
    // call and returns after it.
    BSTR b = user.Detach();
    double score = 0;
    LONG trained = 0;
    EXPECT_EQ(failed.Process(vl::Bstr(u"a:1").Get(), &b, &score, &trained), static_cast<HRESULT>(0x80040154));
    user.Attach(b);
  }
  CComBlob r2 = Record(u"S1|a=100.000", 10, 1);
  EXPECT_EQ(failed._train(Timings({"a:100"}).Get(), r2), static_cast<HRESULT>(0x80040154));
  EXPECT_TRUE(ServiceHistory("Process ").empty());
  // No service registered at all.
  ASSERT_EQ(vl::UnregisterInprocServer(CLSID_VLBehavioService), S_OK);
  CRurirodIruSDKHelper none;
  EXPECT_TRUE(FAILED(none.Init()));
  double score = 0;
  LONG trained = 0;
  BSTR b = nullptr;
  EXPECT_EQ(none.Process(nullptr, &b, &score, &trained), none.LastError());
}

TEST_F(ScoringTest, UserItemSizeAndReadBack) {
  const std::u16string sid = kDomainSid;
  CComBlob rec, hash;
  // Before any write, the missing item is reported as HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
  EXPECT_EQ(sdk_._getUserData(sid.c_str(), VL_USER_NAME_SID, rec, hash), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // The item is the record's bytes plus 44 (two long-form headers and the hash's item).
  const BYTE h[32] = {7};
  const CRYPTOAPI_BLOB hb{32, const_cast<BYTE*>(h)};
  // Each size is checked against size + 44 <= kBehaviorItemMaxSize; the two sizes, one byte apart,
  // sit on either side of that limit.
  for (DWORD size : {127956u, 127957u}) {
    std::string bytes(size, 'r');
    const CRYPTOAPI_BLOB rb{size, reinterpret_cast<BYTE*>(bytes.data())};
    const bool written = sdk_.__setUserData(sid.c_str(), VL_USER_NAME_SID, rb, hb);
    EXPECT_EQ(written, size + 44 <= kBehaviorItemMaxSize) << size + 44;
  }
  ASSERT_EQ(sdk_._getUserData(sid.c_str(), VL_USER_NAME_SID, rec, hash), S_OK);
  // The refused second write left the first item in place, which is why 127956 bytes are read
  // back.
  EXPECT_EQ(rec.cbData, 127956u);
  EXPECT_EQ(hash.cbData, 32u);
  EXPECT_EQ(hash.pbData[0], 7);
  // The training score of what was stored.
  CComBlob trained = Record(u"S12|a=1.000", 100, 12);
  // An empty hash is stored and read back with length 0.
  EXPECT_TRUE(sdk_.__setUserData(sid.c_str(), VL_USER_NAME_SID, trained, CRYPTOAPI_BLOB{0, nullptr}));
  ASSERT_EQ(sdk_._getUserData(sid.c_str(), VL_USER_NAME_SID, rec, hash), S_OK);
  LONG score = 0;
  EXPECT_TRUE(sdk_.__isTrained(rec, &score));
  EXPECT_EQ(score, 100);
  EXPECT_EQ(hash.cbData, 0u);
  CComBlob empty;
  EXPECT_FALSE(sdk_.__isTrained(empty));
  // With no user record the training score is 0, even though the record holds a score of 100.
  EXPECT_EQ(sdk_.__getTrainingScore(Record(u"", 100, 3)), 0);  // no user record
}

}  // namespace
}  // namespace bttest

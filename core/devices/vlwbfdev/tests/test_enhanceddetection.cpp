// The pending-arrival list on a timer the test fires itself, and once on the timer queue.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "vlwbfdev/src/enhanceddetection.h"
#include "vlplatform/text.h"

namespace {

// Fires only while started, not idle and not destroyed.
class ManualTimer : public CVLDetectionTimer {
 public:
  // Start records the due time, period, callback and argument so a test can check what StartTimer
  // asked for. After Destroy it refuses with E_FAIL, which is how NothingRunsAfterStop sees
  // StartTimer fail once Stop has run.
  HRESULT Start(ULONG due, ULONG period, VLTIMERCALLBACK cb, void* arg) override {
    if (destroyed) return E_FAIL;
    this->due = due;
    this->period = period;
    this->cb = cb;
    this->arg = arg;
    running = true;
    return S_OK;
  }
  void Idle() override { running = false; }
  HRESULT Destroy() override {
    destroyed = true;
    running = false;
    return S_OK;
  }
  // Runs the callback on the test's own thread and returns false while idle, so a loop of Fire
  // calls counts passes until the detection itself idles the timer.
  bool Fire() {
    if (!running || !cb) return false;
    cb(arg);
    return true;
  }
  // due starts at 99 rather than 0, so the check that StartTimer asks for a due time of 0 cannot
  // pass by default.
  ULONG due = 99, period = 0;
  VLTIMERCALLBACK cb = nullptr;
  void* arg = nullptr;
  bool running = false, destroyed = false;
};

class Detection : public CVLEnhancedDetection {
 public:
  explicit Detection(std::unique_ptr<CVLDetectionTimer> t) : CVLEnhancedDetection(std::move(t)) {}
  ~Detection() override { Stop(); }
  // Counts the calls per id and keeps the last arguments, storing a null hardware id or text as
  // "<null>". It returns S_OK once the try count reaches takeAt for that id, and S_FALSE
  // otherwise. An id with no takeAt entry therefore stays pending until its limit.
  HRESULT DoDetection(LPCWSTR hw, LPCWSTR id, LPCWSTR text, const GUID* cls) override {
    std::lock_guard<std::mutex> g(mu);
    const std::string key = vl::U8(id);
    ++tries[key];
    hardware[key] = hw ? vl::U8(hw) : "<null>";
    strings[key] = text ? vl::U8(text) : "<null>";
    classes[key] = *cls;
    return takeAt.count(key) && tries[key] >= takeAt[key] ? S_OK : S_FALSE;
  }
  std::mutex mu;
  std::map<std::string, int> tries, takeAt;
  std::map<std::string, std::string> hardware, strings;
  std::map<std::string, GUID> classes;
};

constexpr GUID kClass = vl::GuidLiteral("53D29EF7-377C-4D14-864B-EB3A85769359");

struct Fixture : ::testing::Test {
  // The fixture keeps a raw pointer while Detection owns the timer. timer is declared before d, so
  // it is set before d's initializer uses it and stays valid as long as d does.
  ManualTimer* timer = new ManualTimer;
  Detection d{std::unique_ptr<CVLDetectionTimer>(timer)};
};

// With a limit of 40, passes 1 to 39 each call DoDetection once. Pass 40 removes the device and
// idles the timer, so Fire runs 40 times and tries reads 39.
TEST_F(Fixture, ALimitOfFortyGivesThirtyNineTriesThenTheTimerIdles) {
  ASSERT_EQ(d.AddDevice(u"HW", u"usb\\vid_1&pid_2\\a", u"text", &kClass, 40), S_OK);
  ASSERT_EQ(d.StartTimer(), S_OK);
  EXPECT_EQ(timer->due, 0u);
  EXPECT_EQ(timer->period, 500u);
  int passes = 0;
  while (timer->Fire() && passes < 100) ++passes;
  EXPECT_EQ(d.tries["usb\\vid_1&pid_2\\a"], 39);
  EXPECT_EQ(passes, 40);  // the fortieth drops the device and parks the timer
  EXPECT_EQ(d.PendingCount(), 0u);
  EXPECT_EQ(d.hardware["usb\\vid_1&pid_2\\a"], "HW");
  EXPECT_EQ(d.strings["usb\\vid_1&pid_2\\a"], "text");
  EXPECT_TRUE(vl::GuidEquals(d.classes["usb\\vid_1&pid_2\\a"], kClass));
}

TEST_F(Fixture, ASecondAddOfAnIdInOtherCaseChangesNothing) {
  ASSERT_EQ(d.AddDevice(u"first", u"USB\\VID_1\\A", nullptr, nullptr, 3), S_OK);
  // StartTimer's own Start call replaces this null callback, which is why the Fire below still
  // reaches the detection.
  timer->Start(0, 500, nullptr, nullptr);
  ASSERT_EQ(d.StartTimer(), S_OK);
  ASSERT_TRUE(timer->Fire());
  // The id differs only in case, so the add is refused and the first entry keeps its limit of 3.
  // The pass above was try 1, the loop adds try 2, and the third pass drops the entry.
  EXPECT_EQ(d.AddDevice(u"second", u"usb\\vid_1\\a", u"x", &kClass, 40), S_FALSE);
  EXPECT_TRUE(d.IsPending(u"Usb\\Vid_1\\a"));
  while (timer->Fire()) {
  }
  // Kept the first entry's values and count: limit 3, two tries.
  EXPECT_EQ(d.tries["USB\\VID_1\\A"], 2);
  EXPECT_EQ(d.hardware["USB\\VID_1\\A"], "first");
  EXPECT_EQ(d.strings["USB\\VID_1\\A"], "<null>");
  EXPECT_TRUE(vl::GuidEquals(d.classes["USB\\VID_1\\A"], GUID_NULL));
}

TEST_F(Fixture, ATakenDeviceIsTriedNoMoreAndALateAddResumesAtOnce) {
  // a is taken on its third try and leaves the list, while b is dropped on its third pass after
  // two tries. Once the list is empty the timer idles.
  d.takeAt["a"] = 3;
  ASSERT_EQ(d.AddDevice(nullptr, u"a", nullptr, nullptr, 40), S_OK);
  ASSERT_EQ(d.AddDevice(nullptr, u"b", nullptr, nullptr, 3), S_OK);
  ASSERT_EQ(d.StartTimer(), S_OK);
  while (timer->Fire()) {
  }
  EXPECT_EQ(d.tries["a"], 3);
  EXPECT_EQ(d.tries["b"], 2);
  EXPECT_FALSE(timer->running);
  // Idle until the next start; then the pass runs at once.
  ASSERT_EQ(d.AddDevice(nullptr, u"c", nullptr, nullptr, 5), S_OK);
  // An add while the timer is idle does not restart it, so no pass runs until StartTimer is
  // called.
  EXPECT_FALSE(timer->Fire());
  ASSERT_EQ(d.StartTimer(), S_OK);
  EXPECT_TRUE(timer->Fire());
  EXPECT_EQ(d.tries["c"], 1);
}

// A null or empty id is refused with E_INVALIDARG, and removing an id that is not pending gives
// S_FALSE. The removal of "x" matches "X", ignoring case.
TEST_F(Fixture, BadIdsAndRemoval) {
  EXPECT_EQ(d.AddDevice(u"hw", nullptr, nullptr, nullptr, 40), E_INVALIDARG);
  EXPECT_EQ(d.AddDevice(u"hw", u"", nullptr, nullptr, 40), E_INVALIDARG);
  EXPECT_EQ(d.RemoveDevice(u""), E_INVALIDARG);
  EXPECT_EQ(d.RemoveDevice(u"x"), S_FALSE);
  ASSERT_EQ(d.AddDevice(nullptr, u"X", nullptr, nullptr, 40), S_OK);
  EXPECT_EQ(d.RemoveDevice(u"x"), S_OK);
  EXPECT_EQ(d.PendingCount(), 0u);
}

TEST_F(Fixture, NothingRunsAfterStop) {
  ASSERT_EQ(d.AddDevice(nullptr, u"a", nullptr, nullptr, 40), S_OK);
  ASSERT_EQ(d.StartTimer(), S_OK);
  d.Stop();
  EXPECT_TRUE(timer->destroyed);
  EXPECT_EQ(d.PendingCount(), 0u);
  // AddDevice still accepts an id after Stop, but no pass can run because the destroyed timer
  // refuses Start. tries therefore stays empty.
  EXPECT_EQ(d.AddDevice(nullptr, u"b", nullptr, nullptr, 40), S_OK);
  EXPECT_EQ(d.StartTimer(), E_FAIL);
  EXPECT_FALSE(timer->Fire());
  EXPECT_TRUE(d.tries.empty());
}

// On the timer queue: passes run, and Stop returns only after a running pass ended.
class Gated : public CVLEnhancedDetection {
 public:
  ~Gated() override { Stop(); }
  // Holds every pass inside DoDetection until open is set. entered tells the test that a pass has
  // begun. The object is built without a test timer, so the passes come from the timer queue.
  HRESULT DoDetection(LPCWSTR, LPCWSTR, LPCWSTR, const GUID*) override {
    std::unique_lock<std::mutex> g(mu);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    ++done;
    return S_FALSE;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::atomic<int> done{0};
};

TEST(DetectionOnTheTimerQueue, StopWaitsForTheRunningPass) {
  Gated d;
  ASSERT_EQ(d.AddDevice(nullptr, u"a", nullptr, nullptr, 40), S_OK);
  ASSERT_EQ(d.StartTimer(), S_OK);
  {
    std::unique_lock<std::mutex> g(d.mu);
    // Waits up to 30 seconds for the timer queue to enter the first pass.
    ASSERT_TRUE(d.cv.wait_for(g, std::chrono::seconds(30), [&] { return d.entered; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    d.Stop();
    stopped = true;
  });
  // The pass is held inside DoDetection: Stop cannot have returned.
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> g(d.mu);
    d.open = true;
  }
  d.cv.notify_all();
  stopper.join();
  // Exactly one pass finished: the one held open when Stop was called. No further pass began
  // before Stop returned.
  EXPECT_EQ(d.done.load(), 1);
  EXPECT_EQ(d.StartTimer(), E_FAIL);
}

}  // namespace

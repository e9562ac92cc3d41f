// The client callback object against the real callback transport: events written by a
// second process through the callback proxy built from the object's packet, delivered to
// a window of this process or to a function; stopping from the window's thread and from
// others; overlapping deliveries; destruction around the stop notification.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vlclient/src/appcallback.h"
#include "vlclient/src/desktoptest.h"
#include "vlcommon/operevent.h"
#include "vlplatform/clock.h"
#include "vlplatform/guid.h"
#include "vltest/peer.h"
#include "vltest/root.h"

using vlclient::CVLAppCallback;

namespace {

constexpr UINT kMsg = WM_APP + 7;
constexpr UINT kRun = WM_APP + 8;
constexpr HRESULT kPending = HRESULT_FROM_WIN32(ERROR_IO_PENDING);
const GUID kDevice = vl::GuidLiteral("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

std::string Hex(const void* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    BYTE b = static_cast<const BYTE*>(p)[i];
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<BYTE> Pattern(size_t n, BYTE seed) {
  std::vector<BYTE> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(seed + i * 7);
  return v;
}

// ---- events ----

enum class Kind { Ulong, Dword, Long, Blob, Str };
struct Param {
  ULONG id;
  Kind kind;
  ULONG value = 0;
  std::vector<BYTE> bytes = {};
};

struct Event {
  ULONG group, type;
  std::vector<Param> params;

  // The DER form the proxy's writer reads back into the same event.
  std::string Encoded() const {
    VL_OPER_EVENT h{};
    h.VendorUID = vl::GuidLiteral("11111111-2222-3333-4444-555555555555");
    GetSystemTimeAsFileTime(&h.TimeStamp);
    h.uGroup = group;
    h.uType = type;
    h.SessionID = -1;
    h.DevUID = kDevice;
    std::vector<VL_EVPARAM> p(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      p[i].EvParamID = params[i].id;
      const Param& q = params[i];
      switch (q.kind) {
        case Kind::Ulong: p[i].EvValue.SetULong(q.value, VLVAR_ULONG); break;
        case Kind::Dword: p[i].EvValue.SetULong(q.value, VLVAR_DWORD); break;
        case Kind::Long: p[i].EvValue.SetLong(static_cast<LONG>(q.value)); break;
        case Kind::Blob: p[i].EvValue.SetBlob(static_cast<DWORD>(q.bytes.size()), q.bytes.data()); break;
        case Kind::Str: p[i].EvValue.SetString(u"text"); break;
      }
    }
    CVLOperEvent ev(&h, static_cast<ULONG>(p.size()), p.data());
    CHeapBlob out;
    ev.Encode(&out);
    return Hex(out.pbData, out.cbData);
  }
};

// How a test reads the lParam of a window message (valid only inside the procedure).
enum class Lp { Value, Device, Record, Blob, Token };

std::string Render(Lp kind, LPARAM l) {
  if (kind == Lp::Value || l == 0) return std::to_string(static_cast<long long>(l));
  switch (kind) {
    case Lp::Device: return "dev:" + Hex(reinterpret_cast<const void*>(l), sizeof(GUID));
    case Lp::Record: return "rec:" + Hex(reinterpret_cast<const void*>(l), 824);
    case Lp::Blob: {
      auto* b = reinterpret_cast<const CRYPTOAPI_BLOB*>(l);
      return "blob:" + Hex(b->pbData, b->cbData);
    }
    case Lp::Token: {
      auto* r = reinterpret_cast<const VL_TOKEN_ASYNC_RESULT*>(l);
      char hr[16];
      std::snprintf(hr, sizeof hr, "%08X", static_cast<unsigned>(r->hrResult));
      return std::string("token:") + hr + ":" + Hex(r->Output.pbData, r->Output.cbData);
    }
    default: return "?";
  }
}

struct Expect {
  WPARAM code;
  Lp kind;
  std::string text;
  bool operator==(const Expect& o) const { return code == o.code && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Expect& e) { return os << "{" << e.code << " " << e.text << "}"; }

// ---- what reached the application ----

struct Entry {
  std::string what;  // "msg <code>", "event <group>/<type>/<count>", or a test's note
  std::string lp;
  DWORD thread;
};

class Inbox {
 public:
  void Add(Entry e) {
    std::lock_guard<std::mutex> g(m_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until an entry equal to what is there (after `from`); its index or -1.
  int WaitFor(const std::string& what, size_t from = 0, int ms = 20000) {
    std::unique_lock<std::mutex> g(m_);
    int found = -1;
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (size_t i = from; i < entries_.size(); ++i)
        if (entries_[i].what == what) return (found = static_cast<int>(i)) >= 0;
      return false;
    });
    return found;
  }
  std::vector<Entry> All() {
    std::lock_guard<std::mutex> g(m_);
    return entries_;
  }
  std::vector<std::string> Whats() {
    std::vector<std::string> w;
    for (auto& e : All()) w.push_back(e.what);
    return w;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(m_);
    return entries_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    entries_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

std::string MsgName(WPARAM code) { return "msg " + std::to_string(code); }

// A thread with one window and a message loop. Messages kMsg go to the inbox with the
// lParam read as the current expectations say; kRun runs a task on the thread.
class WindowOwner {
 public:
  WindowOwner() {
    std::promise<void> made;
    thread_ = std::thread([this, &made] {
      hwnd_ = vl::CreateMessageWindow(&WindowOwner::Proc, this);
      tid_ = GetCurrentThreadId();
      made.set_value();
      MSG m;
      while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
      DestroyWindow(hwnd_);
    });
    made.get_future().wait();
  }
  ~WindowOwner() {
    PostMessageW(hwnd_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND Window() const { return hwnd_; }
  DWORD Thread() const { return tid_; }

  // Runs fn on the window's thread (from its message loop).
  std::future<void> Post(std::function<void()> fn) {
    auto task = new std::packaged_task<void()>(std::move(fn));
    auto f = task->get_future();
    PostMessageW(hwnd_, kRun, 0, reinterpret_cast<LPARAM>(task));
    return f;
  }
  void SetExpect(std::vector<Expect> e) {
    std::lock_guard<std::mutex> g(m_);
    expect_ = std::move(e);
    seen_ = 0;
  }
  // Runs in the procedure for every kMsg, after it is recorded.
  std::function<void(WPARAM)> onMessage;
  Inbox inbox;

 private:
  static LRESULT Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* self = static_cast<WindowOwner*>(vl::WindowContext(h));
    if (msg == WM_QUIT) {
      PostQuitMessage(0);
    } else if (msg == kRun) {
      std::unique_ptr<std::packaged_task<void()>> task(reinterpret_cast<std::packaged_task<void()>*>(l));
      (*task)();
    } else if (msg == kMsg) {
      Lp kind = Lp::Value;
      {
        std::lock_guard<std::mutex> g(self->m_);
        if (self->seen_ < self->expect_.size()) kind = self->expect_[self->seen_].kind;
        ++self->seen_;
      }
      self->inbox.Add({MsgName(w), Render(kind, l), GetCurrentThreadId()});
      if (self->onMessage) self->onMessage(w);
    }
    return 0;
  }

  std::thread thread_;
  HWND hwnd_ = nullptr;
  DWORD tid_ = 0;
  std::mutex m_;
  std::vector<Expect> expect_;
  size_t seen_ = 0;
};

// The function target: records every call; a test's hook may hold it. The last release
// of a callback object can happen on a transport thread while a call is still running
// here, so the target outlives every call that entered it.
struct FunctionTarget {
  Inbox inbox;
  std::function<void(const VL_OPER_EVENT&)> hook;
  ~FunctionTarget() {
    std::unique_lock<std::mutex> g(m);
    idle.wait(g, [&] { return running == 0; });
  }
  static HRESULT Call(void* ctx, const VL_OPER_EVENT* h, ULONG count, const VL_EVPARAM* p) {
    auto* self = static_cast<FunctionTarget*>(ctx);
    {
      std::lock_guard<std::mutex> g(self->m);
      ++self->running;
    }
    struct Leave {
      FunctionTarget* t;
      ~Leave() {
        std::lock_guard<std::mutex> g(t->m);
        if (--t->running == 0) t->idle.notify_all();
      }
    } leave{self};
    std::string ids;
    for (ULONG i = 0; i < count; ++i) ids += (i ? "," : "") + std::to_string(p[i].EvParamID);
    self->inbox.Add({"event " + std::to_string(h->uGroup) + "/" + std::to_string(h->uType) + "/" + std::to_string(count),
                     ids, GetCurrentThreadId()});
    if (self->hook) self->hook(*h);
    return S_OK;
  }

 private:
  std::mutex m;
  std::condition_variable idle;
  int running = 0;
};

std::string EventName(ULONG group, ULONG type, size_t count) {
  return "event " + std::to_string(group) + "/" + std::to_string(type) + "/" + std::to_string(count);
}

// The service side: a second process holding a callback proxy made from a packet.
class Service {
 public:
  explicit Service(const CHeapBlob& packet) : peer_(VL_CALLBACK_PEER, {"inject", Hex(packet.pbData, packet.cbData)}) {
    EXPECT_EQ(peer_.Expect("init "), "00000000");
  }
  void Send(const Event& e) {
    ASSERT_TRUE(peer_.Say("event " + e.Encoded()));
    ASSERT_EQ(peer_.Expect("sent "), "00000000");
  }

 private:
  vltest::PeerProcess peer_;
};

class AppCallbackTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    ASSERT_EQ(vlcallback::InitOutprocCallback(), S_OK);
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i) vlcallback::TermOutprocCallback();
    CVLAppCallback::StopWaitMs = 2000;
    RootTest::TearDown();
  }
  // A new object; raw keeps a pointer for the calls that are not on an interface.
  vl::ComPtr<IVLInternalCallback> Create(CVLAppCallback** raw) {
    vl::ComPtr<IVLInternalCallback> cb;
    EXPECT_EQ(vl::CreateComInstance<CVLAppCallback>(cb.ReleaseAndGetAddressOf()), S_OK);
    *raw = static_cast<CVLAppCallback*>(cb.Get());
    return cb;
  }
  CHeapBlob Packet(CVLAppCallback* raw) {
    CHeapBlob packet;
    EXPECT_EQ(vlclient::EncodeCallback(raw, packet), S_OK);
    return packet;
  }
};

const Event kPoolMarker{EVGROUP_DEVICE, AD_FPEVENT_FINGER_GONE, {}};
const Event kReaderMarker{EVGROUP_OPSTATUS, 502, {}};

TEST_F(AppCallbackTest, CreationRegistersAndTheDirectCallsAnswer) {
  CVLAppCallback* raw = nullptr;
  auto cb = Create(&raw);
  CHeapBlob packet = Packet(raw);
  CVLMarshalPacket decoded;
  ASSERT_EQ(decoded.Decode(&packet), S_OK);
  std::u16string slot;
  ASSERT_EQ(vlcallback::GetMailslotName(slot), S_OK);
  EXPECT_EQ(decoded.mailslotName, slot);
  ULONG number = 0;
  ASSERT_EQ(vlcallback::GetCallbackIdentifier(static_cast<IVLCallbackStub*>(raw), &number), S_OK);
  EXPECT_EQ(decoded.callbackNumber, number);
  EXPECT_TRUE(decoded.sessionKey.IsEmpty());
  IVLCallbackStub* stub = static_cast<IVLCallbackStub*>(raw);

  VL_OPER_EVENT h{};
  EXPECT_EQ(cb->InternalOnEvent(nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(cb->InternalOnEvent(&h, 0, nullptr), E_FAIL);  // no target
  h.uGroup = EVGROUP_OPSTATUS;
  EXPECT_EQ(cb->InternalOnEvent(&h, 0, nullptr), S_FALSE);  // the ping
  EXPECT_EQ(CVLAppCallback::DefaultCallback(raw, nullptr, 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(cb->StopListening(), S_FALSE);
  cb.Reset();
  // Unregistered with the last reference: the number is gone.
  EXPECT_NE(vlcallback::GetCallbackIdentifier(stub, &number), S_OK);

  // Without the transport's handler creation fails and leaves nothing.
  vlcallback::TermOutprocCallback();
  IVLInternalCallback* none = nullptr;
  EXPECT_EQ(vl::CreateComInstance<CVLAppCallback>(&none), E_OUTOFMEMORY);
  EXPECT_EQ(none, nullptr);
}

TEST_F(AppCallbackTest, EventsReachBothFormsThroughTheProxy) {
  const auto record = Pattern(824, 3), sample = Pattern(5, 90), tmpl = Pattern(6, 40), out = Pattern(3, 200);
  const std::string dev = "dev:" + Hex(&kDevice, sizeof kDevice);
  const std::string rec = "rec:" + Hex(record.data(), record.size());
  struct Case {
    const char* name;
    Event event;
    std::vector<Expect> window;  // messages, in order
  };
  const Case cases[] = {
      {"reader connected", {1, 101, {}}, {{WN_RECONNECT, Lp::Device, dev}}},
      {"reader disconnected", {1, 102, {}}, {{WN_DISCONNECT, Lp::Device, dev}}},
      {"reader not operational", {1, 103, {}}, {{WN_DISCONNECT, Lp::Device, dev}}},
      {"other device manager event", {1, 104, {}}, {}},
      {"finger touched", {2, 4, {}}, {{WN_FINGER_TOUCHED, Lp::Device, dev}}},
      {"finger gone", {2, 7, {}}, {{WN_FINGER_GONE, Lp::Device, dev}}},
      {"sample and reader record",
       {2, 9, {{PRMID_SAMPLE, Kind::Blob, 0, sample}, {PRMID_DEVICE_INFO, Kind::Blob, 0, record}}},
       {{WN_IMAGE_READY, Lp::Record, rec}, {WN_IMAGE_TRANSFERRED, Lp::Blob, "blob:" + Hex(sample.data(), 5)}}},
      {"reader record only", {2, 9, {{PRMID_DEVICE_INFO, Kind::Blob, 0, record}}}, {{WN_IMAGE_READY, Lp::Record, rec}}},
      {"reader record first, then a sample",
       {2, 9, {{PRMID_DEVICE_INFO, Kind::Blob, 0, record}, {PRMID_SAMPLE, Kind::Blob, 0, sample}}},
       {{WN_IMAGE_READY, Lp::Record, rec}}},
      {"record of another size", {2, 9, {{PRMID_DEVICE_INFO, Kind::Blob, 0, Pattern(823, 1)}}},
       {{WN_IMAGE_READY, Lp::Device, dev}}},
      {"transferred without parameters", {2, 9, {}}, {{WN_IMAGE_READY, Lp::Device, dev}}},
      {"sample quality is sign-extended", {2, 14, {{PRMID_QUALITY, Kind::Dword, 0xFFFFFFFEu}}},
       {{WN_SAMPLE_QUALITY, Lp::Value, "-2"}}},
      {"sample quality without a value", {2, 14, {}}, {{WN_SAMPLE_QUALITY, Lp::Value, "0"}}},
      {"image quality", {2, 16, {{PRMID_IMAGE_QUALITY_EX, Kind::Ulong, 1}}}, {}},
      {"preview", {2, 17, {}}, {}},
      {"feature set added", {3, 0, {{PRMID_TEMPLATE, Kind::Ulong, 0}}}, {{WN_FEATURE_SET_ADDED, Lp::Device, dev}}},
      {"registration completed", {3, 0, {{PRMID_TEMPLATE, Kind::Blob, 7, {1}}}}, {{WN_REGISTRATION_COMPLETED, Lp::Value, "0"}}},
      {"error with its code",
       {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 0}, {PRMID_ERROR, Kind::Dword, 0x80070005u}}},
       {{WN_ERROR, Lp::Value, std::to_string(0x80070005LL)}}},
      {"error without a code", {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 0}}}, {{WN_ERROR, Lp::Value, "0"}}},
      {"error with another second parameter",
       {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 0}, {PRMID_QUALITY, Kind::Dword, 9}}},
       {{WN_ERROR, Lp::Value, "0"}}},
      {"completed with a number",
       {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 1}, {PRMID_TEMPLATE, Kind::Ulong, 42}}},
       {{WN_COMPLETED, Lp::Value, "42"}}},
      {"completed with a template",
       {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 1}, {PRMID_TEMPLATE, Kind::Blob, 0, tmpl}}},
       {{WN_COMPLETED, Lp::Blob, "blob:" + Hex(tmpl.data(), tmpl.size())}}},
      {"completed with parameter 2",
       {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 1}, {2, Kind::Blob, 0, sample}}},
       {{WN_COMPLETED, Lp::Blob, "blob:" + Hex(sample.data(), sample.size())}}},
      {"completed with another second parameter",
       {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 1}, {PRMID_ERROR, Kind::Dword, 5}}},
       {{WN_COMPLETED, Lp::Value, "0"}}},
      {"completed alone", {3, 0, {{PRMID_SESSION_CHANGE, Kind::Ulong, 1}}}, {{WN_COMPLETED, Lp::Value, "0"}}},
      {"operation quality", {3, 0, {{PRMID_QUALITY, Kind::Long, static_cast<ULONG>(-3)}}},
       {{WN_SAMPLE_QUALITY, Lp::Value, "-3"}}},
      {"operation result without parameters", {3, 0, {}}, {}},
      {"operation result of another id", {3, 0, {{PRMID_IMAGE_QUALITY_EX, Kind::Ulong, 0}}}, {}},
      {"other operation event", {3, 1, {{PRMID_TEMPLATE, Kind::Ulong, 0}}}, {}},
      {"stopped", {4, 501, {}}, {{WN_OPERATION_STOPPED, Lp::Value, "0"}}},
      {"subscription accepted", {4, 505, {}}, {}},
      {"ping", {4, 0, {}}, {}},
      {"desktop question",
       {4, 500, {{0, Kind::Ulong, 9}, {1, Kind::Blob, 0, {1, 0, 0, 0, 2, 0, 0, 0}}}}, {}},
      {"token result",
       {5, 0, {{PRMID_ERROR, Kind::Dword, 0x80090016u}, {PRMID_SESSION_CHANGE, Kind::Blob, 0, out}}},
       {{0, Lp::Token, "token:80090016:" + Hex(out.data(), out.size())}}},
      {"token result without parameters", {5, 0, {}}, {{0, Lp::Token, "token:00000000:"}}},
      {"token result code of another type", {5, 3, {{PRMID_ERROR, Kind::Ulong, 5}}}, {{3, Lp::Token, "token:00000000:"}}},
      {"other group", {6, 0, {}}, {}},
  };

  WindowOwner owner;
  FunctionTarget fn;
  CVLAppCallback *win = nullptr, *func = nullptr;
  auto winCb = Create(&win);
  auto fnCb = Create(&func);
  win->SetWindowTarget(owner.Window(), kMsg);
  func->SetFunctionTarget(&FunctionTarget::Call, &fn);
  Service toWindow(Packet(win)), toFunction(Packet(func));
  ASSERT_EQ(winCb->StartListening(), S_OK);
  ASSERT_EQ(fnCb->StartListening(), S_OK);
  EXPECT_EQ(fnCb->StartListening(), S_FALSE);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker on the same delivery thread ends each case.
    const bool reader = c.event.group == EVGROUP_OPSTATUS;
    const Event& marker = reader ? kReaderMarker : kPoolMarker;
    std::vector<Expect> want = c.window;
    want.push_back(reader ? Expect{WN_SERVICE_STOPPED, Lp::Value, "0"} : Expect{WN_FINGER_GONE, Lp::Device, dev});
    owner.inbox.Clear();
    fn.inbox.Clear();
    owner.SetExpect(want);
    toWindow.Send(c.event);
    toWindow.Send(marker);
    toFunction.Send(c.event);
    toFunction.Send(marker);

    ASSERT_GE(owner.inbox.WaitFor(MsgName(want.back().code), want.size() - 1), 0);
    std::vector<Expect> got;
    for (auto& e : owner.inbox.All()) {
      EXPECT_EQ(e.thread, owner.Thread());
      got.push_back({std::stoul(e.what.substr(4)), Lp::Value, e.lp});
    }
    EXPECT_EQ(got, want);

    const std::string markerName = EventName(marker.group, marker.type, 0);
    std::vector<std::string> wantCalls;
    const bool internal = reader && (c.event.type == 0 || c.event.type == 500);
    if (!internal) wantCalls.push_back(EventName(c.event.group, c.event.type, c.event.params.size()));
    wantCalls.push_back(markerName);
    ASSERT_GE(fn.inbox.WaitFor(markerName, wantCalls.size() - 1), 0);
    EXPECT_EQ(fn.inbox.Whats(), wantCalls);
  }
  EXPECT_EQ(winCb->StopListening(), kPending);
  EXPECT_EQ(fnCb->StopListening(), kPending);
  ASSERT_GE(owner.inbox.WaitFor(MsgName(WN_OPERATION_STOPPED)), 0);
  ASSERT_GE(fn.inbox.WaitFor(EventName(4, 501, 0)), 0);
}

TEST_F(AppCallbackTest, StopOnTheWindowThreadRunsTheBlockedDeliveryFirst) {
  WindowOwner owner;
  CVLAppCallback* raw = nullptr;
  auto cb = Create(&raw);
  raw->SetWindowTarget(owner.Window(), kMsg);
  Service service(Packet(raw));
  ASSERT_EQ(cb->StartListening(), S_OK);

  vl::Event waiting(true, false);
  HRESULT first = E_FAIL, second = E_FAIL;
  auto done = owner.Post([&] {
    waiting.Set();
    // Until the delivery's send is queued for this thread (it is not run here).
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
    first = cb->StopListening();
    owner.inbox.Add({"returned", "", GetCurrentThreadId()});
    second = cb->StopListening();
  });
  ASSERT_EQ(vl::WaitForSingleObject(&waiting, INFINITE), WAIT_OBJECT_0);
  service.Send({EVGROUP_DEVICE, AD_FPEVENT_FINGER_TOUCHED, {}});
  done.wait();
  EXPECT_EQ(first, S_OK);
  EXPECT_EQ(second, S_FALSE);
  EXPECT_EQ(owner.inbox.Whats(),
            (std::vector<std::string>{MsgName(WN_FINGER_TOUCHED), MsgName(WN_OPERATION_STOPPED), "returned"}));
  for (auto& e : owner.inbox.All()) EXPECT_EQ(e.thread, owner.Thread());

  // Not listening: nothing more arrives, and the object is released at once.
  service.Send({EVGROUP_DEVICE, AD_FPEVENT_FINGER_GONE, {}});
  cb.Reset();
  owner.Post([] {}).wait();
  EXPECT_EQ(owner.inbox.Size(), 3u);
}

TEST_F(AppCallbackTest, StopFromAnotherThreadIsNotifiedFromAPoolThread) {
  for (bool windowForm : {true, false}) {
    SCOPED_TRACE(windowForm ? "window" : "function");
    WindowOwner owner;
    FunctionTarget fn;
    CVLAppCallback* raw = nullptr;
    auto cb = Create(&raw);
    if (windowForm)
      raw->SetWindowTarget(owner.Window(), kMsg);
    else
      raw->SetFunctionTarget(&FunctionTarget::Call, &fn);
    ASSERT_EQ(cb->StartListening(), S_OK);
    EXPECT_EQ(cb->StopListening(), kPending);
    EXPECT_EQ(cb->StopListening(), S_FALSE);
    if (windowForm) {
      ASSERT_GE(owner.inbox.WaitFor(MsgName(WN_OPERATION_STOPPED)), 0);
      EXPECT_EQ(owner.inbox.All()[0].thread, owner.Thread());
    } else {
      ASSERT_GE(fn.inbox.WaitFor(EventName(EVGROUP_OPSTATUS, AD_OPEVENT_STOPPED, 0)), 0);
      DWORD t = fn.inbox.All()[0].thread;
      EXPECT_NE(t, GetCurrentThreadId());
      EXPECT_NE(t, owner.Thread());
    }
    // Listening again and stopping again notifies again.
    ASSERT_EQ(cb->StartListening(), S_OK);
    EXPECT_EQ(cb->StopListening(), kPending);
    Inbox& inbox = windowForm ? owner.inbox : fn.inbox;
    const std::string stop = windowForm ? MsgName(WN_OPERATION_STOPPED) : EventName(4, 501, 0);
    ASSERT_GE(inbox.WaitFor(stop, 1), 0);
    cb.Reset();
    EXPECT_EQ(inbox.Size(), 2u);
  }
}

TEST_F(AppCallbackTest, AFailedSubscriptionLeavesTheObjectStartable) {
  FunctionTarget fn;
  CVLAppCallback* raw = nullptr;
  auto cb = Create(&raw);
  raw->SetFunctionTarget(&FunctionTarget::Call, &fn);
  auto* stub = static_cast<IVLCallbackStub*>(raw);
  ASSERT_EQ(vlcallback::UnregisterCallback(stub), S_OK);
  EXPECT_EQ(cb->StartListening(), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(cb->StopListening(), S_FALSE);  // nothing to stop, nothing notified
  ASSERT_EQ(vlcallback::RegisterCallback(stub), S_OK);
  ASSERT_EQ(cb->StartListening(), S_OK);  // subscribes this time
  Service service(Packet(raw));
  service.Send(kPoolMarker);
  ASSERT_GE(fn.inbox.WaitFor(EventName(kPoolMarker.group, kPoolMarker.type, 0)), 0);
  EXPECT_EQ(fn.inbox.Size(), 1u);
  EXPECT_EQ(cb->StopListening(), kPending);
  ASSERT_GE(fn.inbox.WaitFor(EventName(4, 501, 0)), 0);
}

TEST_F(AppCallbackTest, TheStopNotificationComesAfterEveryRunningDelivery) {
  // Function form: one delivery on the pool thread and one on the reader thread are both
  // held in the target; the stop is asked for; then they end one after the other.
  {
    // Declared before the target, which waits for the hook that uses them.
    vl::Event releasePool(true, false), releaseReader(true, false), stopSeen(true, false);
    FunctionTarget fn;
    fn.hook = [&](const VL_OPER_EVENT& h) {
      if (h.uType == AD_OPEVENT_STOPPED) {
        stopSeen.Set();
        return;
      }
      const bool pool = h.uGroup != EVGROUP_OPSTATUS;
      vl::WaitForSingleObject(pool ? &releasePool : &releaseReader, INFINITE);
      if (!pool) {
        // A notification that would not wait for this delivery shows up meanwhile.
        vl::WaitForSingleObject(&stopSeen, 200);
      }
      fn.inbox.Add({pool ? "pool ends" : "reader ends", "", GetCurrentThreadId()});
    };
    CVLAppCallback* raw = nullptr;
    auto cb = Create(&raw);
    raw->SetFunctionTarget(&FunctionTarget::Call, &fn);
    Service service(Packet(raw));
    ASSERT_EQ(cb->StartListening(), S_OK);
    service.Send(kPoolMarker);
    service.Send(kReaderMarker);
    ASSERT_GE(fn.inbox.WaitFor(EventName(kPoolMarker.group, kPoolMarker.type, 0)), 0);
    ASSERT_GE(fn.inbox.WaitFor(EventName(kReaderMarker.group, kReaderMarker.type, 0)), 0);
    EXPECT_EQ(cb->StopListening(), kPending);
    releasePool.Set();
    ASSERT_GE(fn.inbox.WaitFor("pool ends"), 0);
    releaseReader.Set();
    int stop = fn.inbox.WaitFor(EventName(4, 501, 0));
    ASSERT_GE(stop, 0);
    EXPECT_EQ(stop, static_cast<int>(fn.inbox.Size()) - 1);
    EXPECT_LT(fn.inbox.WaitFor("reader ends"), stop);
    EXPECT_LT(fn.inbox.WaitFor("pool ends"), stop);
  }
  // Window form with a slow procedure: the first message holds the window thread while
  // the second delivery waits in its send.
  {
    WindowOwner owner;
    vl::Event release(true, false);
    owner.onMessage = [&](WPARAM code) {
      if (code != WN_FINGER_GONE) return;
      vl::Waitable* r = &release;
      if (MsgWaitForMultipleObjects(1, &r, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1)
        owner.inbox.Add({"second delivery waits", "", GetCurrentThreadId()});
      vl::WaitForSingleObject(&release, INFINITE);
    };
    CVLAppCallback* raw = nullptr;
    auto cb = Create(&raw);
    raw->SetWindowTarget(owner.Window(), kMsg);
    Service service(Packet(raw));
    ASSERT_EQ(cb->StartListening(), S_OK);
    service.Send(kPoolMarker);
    ASSERT_GE(owner.inbox.WaitFor(MsgName(WN_FINGER_GONE)), 0);
    service.Send(kReaderMarker);
    ASSERT_GE(owner.inbox.WaitFor("second delivery waits"), 0);
    EXPECT_EQ(cb->StopListening(), kPending);
    release.Set();
    ASSERT_GE(owner.inbox.WaitFor(MsgName(WN_OPERATION_STOPPED)), 0);
    EXPECT_EQ(owner.inbox.Whats(), (std::vector<std::string>{MsgName(WN_FINGER_GONE), "second delivery waits",
                                                             MsgName(WN_SERVICE_STOPPED), MsgName(WN_OPERATION_STOPPED)}));
  }
}

TEST_F(AppCallbackTest, ReleaseWaitsForARunningStopNotification) {
  // The notification first sends to a window of the releasing thread (it gets through
  // only because the release runs sent messages while it waits), then holds until the
  // test lets it go; the wait has timed out long before.
  CVLAppCallback::StopWaitMs = 0;
  vl::Event go(true, false);
  std::atomic<HWND> releaserWindow{nullptr};
  FunctionTarget fn;
  fn.hook = [&](const VL_OPER_EVENT& h) {
    if (h.uType != AD_OPEVENT_STOPPED) return;
    SendMessageW(releaserWindow.load(), kMsg, 0, 0);
    vl::WaitForSingleObject(&go, INFINITE);
    fn.inbox.Add({"notification ends", "", GetCurrentThreadId()});
  };
  CVLAppCallback* raw = nullptr;
  auto cb = Create(&raw);
  raw->SetFunctionTarget(&FunctionTarget::Call, &fn);
  ASSERT_EQ(cb->StartListening(), S_OK);

  Inbox releaser;
  std::thread t([&] {
    HWND w = vl::CreateMessageWindow([](HWND h, UINT msg, WPARAM, LPARAM) -> LRESULT {
      if (msg == kMsg) static_cast<Inbox*>(vl::WindowContext(h))->Add({"sent during release", "", GetCurrentThreadId()});
      return 0;
    }, &releaser);
    releaserWindow = w;
    EXPECT_EQ(cb->StopListening(), kPending);
    // The notification is running (its send waits for this thread) before the release.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_SENDMESSAGE);
    cb.Reset();
    fn.inbox.Add({"released", "", GetCurrentThreadId()});
    DestroyWindow(w);
  });
  ASSERT_GE(releaser.WaitFor("sent during release"), 0);
  go.Set();
  t.join();
  EXPECT_EQ(fn.inbox.Whats(), (std::vector<std::string>{EventName(4, 501, 0), "notification ends", "released"}));
}

TEST_F(AppCallbackTest, ReleaseRightAfterStopNeverLeavesANotificationBehind) {
  // Each round's notification is either cancelled while pending or finished before the
  // release returns; one that came later would find its round closed (and, under the
  // sanitizer, a freed object).
  struct Round {
    std::atomic<bool> closed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
  };
  auto call = [](void* ctx, const VL_OPER_EVENT*, ULONG, const VL_EVPARAM*) -> HRESULT {
    auto* r = static_cast<Round*>(ctx);
    if (r->closed) ++r->late;
    ++r->calls;
    return S_OK;
  };
  std::vector<std::unique_ptr<Round>> rounds;
  for (int i = 0; i < 200; ++i) {
    rounds.push_back(std::make_unique<Round>());
    CVLAppCallback* raw = nullptr;
    auto cb = Create(&raw);
    raw->SetFunctionTarget(call, rounds.back().get());
    ASSERT_EQ(cb->StartListening(), S_OK);
    ASSERT_EQ(cb->StopListening(), kPending);
    cb.Reset();
    rounds.back()->closed = true;
  }
  for (auto& r : rounds) {
    EXPECT_LE(r->calls.load(), 1);
    EXPECT_EQ(r->late.load(), 0);
  }
}

}  // namespace

namespace {

// An answer sink that records the answer and holds the desktop test until released.
struct HeldAnswers {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::vector<std::vector<ULONG>> answers;
};
HeldAnswers g_held;

HRESULT HoldAnswer(ULONG request, ULONG accessible, ULONG pid) {
  std::unique_lock<std::mutex> g(g_held.m);
  g_held.answers.push_back({request, accessible, pid});
  g_held.entered = true;
  g_held.cv.notify_all();
  g_held.cv.wait(g, [] { return g_held.release; });
  return S_OK;
}

TEST_F(AppCallbackTest, TheDesktopQuestionIsAnsweredAndStopWaitsForIt) {
  WindowOwner owner;
  CVLAppCallback* raw = nullptr;
  auto cb = Create(&raw);
  raw->SetWindowTarget(owner.Window(), kMsg);
  ASSERT_EQ(cb->StartListening(), S_OK);
  const vlclient::PFN_DESKTOP_ANSWER previous = vlclient::DesktopAnswerSink();
  vlclient::SetDesktopAnswerSink(&HoldAnswer);
  VL_OPER_EVENT h{};
  h.uGroup = EVGROUP_OPSTATUS;
  h.uType = 500;
  VL_EVPARAM p[1];
  p[0].EvParamID = 0;
  p[0].EvValue.SetULong(77);
  std::thread question([&] { EXPECT_EQ(cb->InternalOnEvent(&h, 1, p), S_FALSE); });
  {
    std::unique_lock<std::mutex> g(g_held.m);
    g_held.cv.wait(g, [] { return g_held.entered; });
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    cb->StopListening();
    stopped = true;
  });
  // A stop that does not wait for the test would be back by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load());
  {
    std::lock_guard<std::mutex> g(g_held.m);
    g_held.release = true;
    g_held.cv.notify_all();
  }
  question.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  // Outside any session the input desktop cannot be opened; the question never reaches
  // the window.
  EXPECT_EQ(g_held.answers, (std::vector<std::vector<ULONG>>{{77, 0, 0}}));
  for (const std::string& w : owner.inbox.Whats()) EXPECT_EQ(w, MsgName(WN_OPERATION_STOPPED));
  vlclient::SetDesktopAnswerSink(previous);
}

}  // namespace

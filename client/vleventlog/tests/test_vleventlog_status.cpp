// The status-event class as the outside reporter uses it: the module path read from the
// StatusEvents key, the class taken from DllGetClassObject, WriteStatusEvents called, the
// events received on the test's syslog socket. A fake policy provider sits in the process
// class table as the host's class; plug-ins come from a test module.
//
// The product answers are cached for the process, so every test here runs with the
// branded manager product and no edition; the other product gates run in child processes.
#include <fstream>
#include <map>

#include "eventlogtest.h"
#include "vleventlog/src/reportstatus.h"
#include "vlcommon/nametranslator.h"
#include "vlinterfaces/serverinfo.h"
#include "vlplatform/comobj.h"
#include "vltest/peer.h"

namespace {

using evtest::Key;

// The module path is the default value of this key. Create reads it, and
// OtherUidCannotRedirectReporter checks that it still names evtest::kModule.
constexpr char16_t kStatusKey[] =
    u"SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter\\StatusEvents\\{B0083210-FBF0-4FA5-86DA-E6CB5A52A95D}";
// Parent of one subkey per product. WriteProducts adds a subkey named after the product and fills
// its ProductSoloID, ProductCaption and Version values.
constexpr char16_t kProducts[] = u"SOFTWARE\\Veltrane\\Products\\";
// Parent of one subkey per application-control plug-in. The subkey name is the class id in braces,
// and its default value is the module path.
constexpr char16_t kAppControl[] = u"SOFTWARE\\Veltrane\\VLWK\\Plugins\\UIElements\\AppControl\\";
// Path of the test plug-in module. ApplicationControl also opens it with RTLD_NOLOAD to read its
// instance counts.
const std::string kPlugin = VL_TEST_PLUGIN;

// ---- fake policy provider ----
struct Answer {
  // Sets how FakeInfo answers a policy name. Array sends masks as QWORD items. NullArray sends an
  // array with a count and no items. Dword sends a plain DWORD. Fail makes the whole GetInfo call
  // fail.
  enum Kind { Array, NullArray, Dword, Fail } kind = Array;
  std::vector<uint64_t> masks;
};
// Maps a policy name to its answer and is shared by FakeInfo and the tests. TearDown clears it, so
// answers never carry into the next test.
std::map<std::u16string, Answer> g_answers;

// Policy provider that SetUp registers as the class object for CLSID_FPHost. Only GetInfo answers,
// from g_answers; the other methods return E_NOTIMPL.
class FakeInfo : public vl::ComClass<FakeInfo, IVLServerInfo> {
 public:
  // Fills each of the count requested items in place. A name with no entry gets
  // ERROR_FILE_NOT_FOUND in its own hr and the loop goes on, so the remaining items are still
  // answered.
  HRESULT GetInfo(DWORD count, VL_SERVER_INFO_EX* items) override {
    for (DWORD i = 0; i < count; ++i) {
      auto it = g_answers.find(items[i].name);
      if (it == g_answers.end()) {
        items[i].hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        continue;
      }
      const Answer& a = it->second;
      // Fail stops at this item and returns E_FAIL for the whole call; the items after it are left
      // untouched.
      if (a.kind == Answer::Fail) return E_FAIL;
      items[i].hr = 0;
      // A Dword answer always carries the value 3, whatever masks holds.
      if (a.kind == Answer::Dword) {
        items[i].value.type = VL_VALUE_DWORD;
        items[i].value.dwValue = 3;
        continue;
      }
      items[i].value.type = VL_VALUE_ARRAY;
      // NullArray reports a count of 5 while items is never set, and an Array with no masks
      // reports 0. Example: masks {0x3, 0x80} give a count of 2.
      items[i].value.array.count = a.kind == Answer::NullArray ? 5 : static_cast<DWORD>(a.masks.size());
      if (a.kind == Answer::NullArray || a.masks.empty()) continue;
      // One QWORD item per mask is allocated with CoTaskMemAlloc and stored in items; nothing in
      // this class frees it.
      auto* v = static_cast<VL_SERVER_VALUE*>(CoTaskMemAlloc(sizeof(VL_SERVER_VALUE) * a.masks.size()));
      for (size_t j = 0; j < a.masks.size(); ++j) {
        // The whole item is zeroed before type and value are set, so no field keeps bytes left
        // over from the allocation.
        v[j] = VL_SERVER_VALUE{};
        v[j].type = VL_VALUE_QWORD;
        v[j].qwValue = a.masks[j];
      }
      items[i].value.array.items = v;
    }
    return S_OK;
  }
  HRESULT GetItemLong(const WCHAR*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetItemString(const WCHAR*, WCHAR**) override { return E_NOTIMPL; }
  HRESULT SetItemLong(const WCHAR*, LONG) override { return E_NOTIMPL; }
  HRESULT SetItemString(const WCHAR*, const WCHAR*) override { return E_NOTIMPL; }
};

// An outer object for aggregation: holds the inner unknown it is given.
struct IVLOuterMark : IUnknown {
  VL_INTERFACE_ID("3E6D2A10-77B1-4C55-8F0A-1D2C3B4A5F60");

 protected:
  ~IVLOuterMark() = default;
};
class Outer : public vl::ComClass<Outer, IVLOuterMark> {
 public:
  // Interfaces that Outer does not implement itself are looked up on the aggregated inner object;
  // before inner is set, the answer is E_NOINTERFACE.
  HRESULT QueryInterfaceFallback(REFIID iid, void** ppv) {
    return inner ? inner->QueryInterface(iid, ppv) : E_NOINTERFACE;
  }
  // Holds the inner unknown from the aggregated creation in CreationAggregationAndFailures, which
  // resets it at the end.
  vl::ComPtr<IUnknown> inner;
};

// ---- records ----
struct Event {
  std::string event, task;
  std::vector<std::string> inserts;  // unescaped
};

// Returns the value of name= in a record body, up to the next space or '|'. The name must follow a
// space or start the body, so "task" does not match inside "subtask=". Example: in "event=0x1
// task=0x1600 inserts=|a", the name "task" gives "0x1600"; an absent name gives "".
std::string Field(const std::string& body, const std::string& name) {
  size_t at = body.find(" " + name + "=");
  if (at == std::string::npos) at = body.rfind(name + "=", 0) == 0 ? 0 : std::string::npos;
  if (at == std::string::npos) return {};
  at = body.find('=', at) + 1;
  return body.substr(at, body.find_first_of(" |", at) - at);
}

// Splits the text after "inserts=" at each '|', one insert per piece. \n, \t and \r become control
// characters, and a backslash before any other character keeps that character. Example:
// "inserts=|a\|b|c" gives "a|b" and "c". A body without "inserts=" or without a '|' after it gives
// no inserts, and a trailing '|' adds an empty last insert.
Event Parse(const std::string& body) {
  Event e{Field(body, "event"), Field(body, "task"), {}};
  size_t at = body.find("inserts=");
  at = body.find('|', at);
  while (at != std::string::npos && at < body.size()) {
    std::string s;
    size_t i = at + 1;
    for (; i < body.size() && body[i] != '|'; ++i) {
      // A backslash as the last character has nothing to escape and is kept as is.
      if (body[i] != '\\' || i + 1 >= body.size()) {
        s += body[i];
        continue;
      }
      char c = body[++i];
      s += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    e.inserts.push_back(s);
    // Stopping on a '|' starts the next insert from there; running off the end stops the loop.
    at = i < body.size() ? i : std::string::npos;
  }
  return e;
}

// Writes each event as "event/task", so the whole order of a report can be compared in one check.
std::vector<std::string> Ids(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const Event& e : events) ids.push_back(e.event + "/" + e.task);
  return ids;
}

// A null argument leaves that value unwritten. The tests use this for products that lack an id, a
// caption or a version.
void WriteProducts(std::u16string_view name, const char16_t* id, const char16_t* caption, const char16_t* version) {
  vl::RegKey k = Key(std::u16string(kProducts) + std::u16string(name));
  if (id) k.SetString(u"ProductSoloID", id);
  if (caption) k.SetString(u"ProductCaption", caption);
  if (version) k.SetString(u"Version", version);
}

// Each test gets the branding from branding_, a "Z Marker" product and the fake policy provider,
// and reads the events from the ServiceTest syslog socket.
class Status : public evtest::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // These variables are set in the environment before Create loads the module under test.
    // ClientCalls later reads client.txt back as one line of words.
    setenv("VL_MODULE_DIR", evtest::kFakeClientDir.c_str(), 1);
    clientFile_ = root_ + "/client.txt";
    setenv("VL_FAKECLIENT_FILE", clientFile_.c_str(), 1);
    Brand(branding_);
    // Every report therefore lists at least this product, as the Products expectation shows.
    WriteProducts(u"Z Marker", u"1", u"Marker", u"1");
    vl::ComPtr<IClassFactory> f;
    ASSERT_EQ((vl::CreateComInstance<vl::ClassFactory<FakeInfo>>(f.GetAddressOf())), S_OK);
    // Registered as a multi-use local-server class object so the module under test can reach the
    // fake; TearDown revokes it through cookie_.
    ASSERT_EQ(CoRegisterClassObject(CLSID_FPHost, f.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
  }
  void TearDown() override {
    // cookie_ stays 0 when SetUp stopped before registering, and then nothing is revoked.
    if (cookie_) CoRevokeClassObject(cookie_);
    g_answers.clear();
    unsetenv("VL_FAKECLIENT_FILE");
    // VL_FAKECLIENT_INIT is set only by CreationAggregationAndFailures, but it is cleared here too
    // so it cannot outlive a test that stopped early.
    unsetenv("VL_FAKECLIENT_INIT");
    ServiceTest::TearDown();
  }
  void Brand(const std::string& product) {
    std::string file = root_ + "/branding.txt";
    // The branding file holds one line of the form 1102=<product>, and DLLPath in Branding\Common
    // points at that file.
    std::ofstream(file) << "1102=" << product << "\n";
    Key(u"SOFTWARE\\Veltrane\\Branding\\Common").SetString(u"DLLPath", vl::W(file));
  }
  // The class as the outside reporter creates it.
  HRESULT Create(IUnknown* outer, REFIID iid, void** ppv) {
    vl::RegKey k;
    std::u16string path;
    EXPECT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kStatusKey, vl::KEY_READ, k), ERROR_SUCCESS);
    EXPECT_EQ(k.QueryString(u"", path), ERROR_SUCCESS);
    // The registry path is converted to UTF-8 for dlopen. A failed load fails the test and returns
    // E_FAIL.
    void* h = dlopen(vl::U8(path).c_str(), RTLD_NOW);
    EXPECT_NE(h, nullptr);
    if (!h) return E_FAIL;
    auto getClass = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(h, "DllGetClassObject"));
    vl::ComPtr<IClassFactory> f;
    // The factory comes from the module's exported DllGetClassObject, as the outside reporter gets
    // it, and creates the instance with outer as the aggregating unknown.
    HRESULT hr = getClass(CLSID_LogStatusEvents, IID_IClassFactory, reinterpret_cast<void**>(f.GetAddressOf()));
    if (SUCCEEDED(hr)) hr = f->CreateInstance(outer, iid, ppv);
    // The factory is released before dlclose, so its last reference is dropped while the handle is
    // still open.
    f.Reset();
    dlclose(h);
    return hr;
  }
  // One report: every event it wrote (the sends are done when the call returns).
  std::vector<Event> Report() {
    vl::ComPtr<IVLReportStatusEvent> r;
    // A failed creation leaves r empty, so WriteStatusEvents is skipped and Drain returns whatever
    // reached the socket.
    EXPECT_EQ(Create(nullptr, IID_IVLReportStatusEvent, reinterpret_cast<void**>(r.GetAddressOf())), S_OK);
    if (r) {
      EXPECT_EQ(r->WriteStatusEvents(), S_OK);
    }
    return Drain();
  }
  std::vector<Event> Drain() {
    std::vector<Event> events;
    while (!Nothing()) events.push_back(Parse(Body(Next())));
    return events;
  }
  // Returns the first event with that id, or nullptr; the task is not compared.
  static const Event* Find(const std::vector<Event>& events, const std::string& id) {
    for (const Event& e : events)
      if (e.event == id) return &e;
    return nullptr;
  }
  // Joins every line of the fake client's file, each followed by a space, so the calls init and
  // then term read "init term ".
  std::string ClientCalls() const {
    std::ifstream f(clientFile_);
    std::string all, l;
    while (std::getline(f, l)) all += l + " ";
    return all;
  }

  // The default branding for every test; ProductGates passes other names to Brand.
  std::string branding_ = "Corvane Shieldkit Keystead Manager";
  std::string clientFile_;
  DWORD cookie_ = 0;
};

TEST_F(Status, PolicyStrings) {
  struct Row {
    Answer answer;
    std::string readable, raw;
  } rows[] = {
      {{Answer::Array, {0x3, 0x80}}, "(Password AND Fingerprint) OR PIN", "0x0000000000000003,0x0000000000000080"},
      {{Answer::Array, {0x1, 0}}, "Password OR ", "0x0000000000000001,0x0000000000000000"},
      {{Answer::Array, {0, 0x1}}, "Password", "0x0000000000000000,0x0000000000000001"},
      {{Answer::Array, {0x401}}, "(Password AND Unknown credential(400))", "0x0000000000000401"},
      {{Answer::Array, {0x8, 0x10}}, "Self Password Recovery OR Face", "0x0000000000000008,0x0000000000000010"},
      {{Answer::Array, {0x3FF, 0x8000000000000000ull}},
       "(Password AND Fingerprint AND PKI Smart card AND Self Password Recovery AND Face AND Contactless Writable "
       "card AND Recovery AND PIN AND Contactless ID card AND Bluetooth) OR Unknown credential(8000000000000000)",
       "0x00000000000003FF,0x8000000000000000"},
      {{Answer::Array, {}}, "", ""},
      {{Answer::Dword, {}}, "", ""},
      {{Answer::Fail, {}}, "", ""},
      {{Answer::NullArray, {}}, "", ""},
      {{Answer::Array, {0x80}}, "PIN", "0x0000000000000080"},
      {{Answer::Array, {0x2}}, "Fingerprint", "0x0000000000000002"},
  };
  // Event order of the four user/admin policies.
  const std::pair<const char16_t*, std::string> names[] = {{u"LogonPolicyUser", "0x01101611"},
                                                           {u"LogonPolicyAdmin", "0x01101612"},
                                                           {u"RuntimePolicyAdmin", "0x01101614"},
                                                           {u"RuntimePolicyUser", "0x01101613"}};
  // The twelve rows make three reports of four policies each, with row base+i answering names[i].
  // Example: the first report gives LogonPolicyUser the masks {0x3, 0x80}, expected as "(Password
  // AND Fingerprint) OR PIN" with the raw text "0x0000000000000003,0x0000000000000080".
  for (size_t base = 0; base < std::size(rows); base += 4) {
    // Cleared before each report, so only the four names of the current group have answers.
    g_answers.clear();
    for (size_t i = 0; i < 4; ++i) g_answers[names[i].first] = rows[base + i].answer;
    std::vector<Event> events = Report();
    // The four policy events come first, in the order of names, and at least one more event
    // follows them.
    ASSERT_GE(events.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
      const Row& r = rows[base + i];
      EXPECT_EQ(events[i].event, names[i].second);
      EXPECT_EQ(events[i].task, "0x1600");
      // Each policy event has two inserts, the readable form and the raw masks; rows without a
      // usable array expect both to be empty.
      ASSERT_EQ(events[i].inserts.size(), 2u) << r.readable;
      EXPECT_EQ(events[i].inserts[0], r.readable);
      EXPECT_EQ(events[i].inserts[1], r.raw);
    }
    // The last event of every report is 0x01101031, the event that Products reads for the product
    // list.
    EXPECT_EQ(events.back().event, "0x01101031");
  }
}

TEST_F(Status, ApplicationControl) {
  // Registers one plug-in: the subkey name under kAppControl, with the module path as its default
  // value.
  auto plug = [](const std::u16string& name, const std::u16string& path) {
    Key(kAppControl + name).SetString(u"", path);
  };
  // Five class ids, from {50000000-...} down to {10000000-...}, are written from the highest down,
  // and all are served by the test plug-in.
  for (int k = 5; k >= 1; --k)
    plug(vl::W("{" + std::to_string(k) + "0000000-0000-4000-8000-000000000000}"), vl::W(kPlugin));
  // Four entries of other kinds follow: a subkey that is not a class id, a bare file name, a path
  // that does not exist and a class the module lacks.
  plug(u"not-a-guid", vl::W(kPlugin));
  plug(u"{60000000-0000-4000-8000-000000000000}", u"libvltestappplugin.so");
  plug(u"{70000000-0000-4000-8000-000000000000}", vl::W(root_ + "/missing.so"));
  plug(u"{80000000-0000-4000-8000-000000000000}", vl::W(kPlugin));  // a class the module lacks

  std::vector<Event> events = Report();
  const Event* e = Find(events, "0x01101032");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->task, "0x1000");
  ASSERT_EQ(e->inserts.size(), 1u);
  // One newline-ended line per listed plug-in: the name, a colon, a tab and the state; the first
  // line starts with three spaces and the rest with four.
  EXPECT_EQ(e->inserts[0],
            "   Alpha: \tEnabled\n"
            "    Beta\xE4\xB8\xAD:\tDisabled\n"
            "    Gamma: \tUnknown\n"
            "    Delta: \tUnknown\n");
  // The whole report in order: the four policy events, then application control, then the product
  // list last.
  EXPECT_EQ(Ids(events), (std::vector<std::string>{"0x01101611/0x1600", "0x01101612/0x1600", "0x01101614/0x1600",
                                                    "0x01101613/0x1600", "0x01101032/0x1000", "0x01101031/0x1000"}));
  // RTLD_NOLOAD returns a handle only if the plug-in module is already loaded in this process, so
  // the counters come from the copy the report used.
  void* h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  auto counts = reinterpret_cast<void (*)(int, int*, int*)>(dlsym(h, "VlTestPluginCounts"));
  // For indexes 1 to 5 the plug-in created two objects each, and for index 6 none; every one of
  // them has been released, so alive is 0.
  for (int k = 1; k <= 6; ++k) {
    int created = -1, alive = -1;
    counts(k, &created, &alive);
    EXPECT_EQ(created, k <= 5 ? 2 : 0) << k;
    EXPECT_EQ(alive, 0) << k;
  }
  dlclose(h);
}

TEST_F(Status, Products) {
  // These are six products beside the marker. By the expectation below, only Suite, Tool and
  // Marker are listed. A zero, missing or non-numeric ProductSoloID, or a missing caption, leaves
  // a product out. A missing version only drops the tab and the version text.
  WriteProducts(u"A Suite", u"3", u"Suite \u65E5\u672C\u0301", u"1.2");
  WriteProducts(u"B Zero", u"0", u"Zero", u"1");
  WriteProducts(u"C Absent", nullptr, u"Absent", u"1");
  WriteProducts(u"D Text", u"abc", u"Text", u"1");
  WriteProducts(u"E Tool", u"7", u"Tool", nullptr);
  WriteProducts(u"F No caption", u"8", nullptr, u"1");
  std::vector<Event> events = Report();
  const Event* e = Find(events, "0x01101031");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->inserts.size(), 1u);
  // "Suite 日本́:" is 11 columns wide (the combining accent takes none).
  EXPECT_EQ(e->inserts[0],
            "   Suite \xE6\x97\xA5\xE6\x9C\xAC\xCC\x81:\tv.1.2\n"
            "    Tool:      \n"
            "    Marker:    \tv.1\n");
}

TEST_F(Status, CreationAggregationAndFailures) {
  // Aggregated: the inner unknown answers the interface, which delegates to the outer.
  {
    vl::ComPtr<Outer> outer;
    // Outer is created first so its IUnknown can be passed to Create as the aggregating outer.
    ASSERT_EQ((vl::CreateComInstance<Outer>(nullptr, vl::IidOf<IVLOuterMark>(),
                                            reinterpret_cast<void**>(outer.GetAddressOf()))),
              S_OK);
    IUnknown* outerUnk = static_cast<IVLOuterMark*>(outer.Get());
    // An aggregated creation asks for IID_IUnknown, as COM aggregation requires; the inner unknown
    // is stored in outer->inner.
    ASSERT_EQ(Create(outerUnk, IID_IUnknown, reinterpret_cast<void**>(outer->inner.GetAddressOf())), S_OK);
    vl::ComPtr<IVLReportStatusEvent> r;
    // The query goes to the outer. Outer lacks this interface, so QueryInterfaceFallback forwards
    // it to the inner object.
    ASSERT_EQ(outerUnk->QueryInterface(IID_IVLReportStatusEvent, reinterpret_cast<void**>(r.GetAddressOf())), S_OK);
    EXPECT_EQ(r->WriteStatusEvents(), S_OK);
    EXPECT_NE(Find(Drain(), "0x01101031"), nullptr);
    // r is released before the inner unknown, so the interface reference is gone before the inner
    // object is dropped.
    r.Reset();
    outer->inner.Reset();
  }
  // One creation and release of the instance gives exactly one init and one term on the fake
  // client.
  EXPECT_EQ(ClientCalls(), "init term ");

  // A client API that fails to start fails the creation with its code; it is still ended.
  std::ofstream(clientFile_, std::ios::trunc).close();
  // Makes the fake client's init return this code. Create must then return exactly that code and
  // leave r empty, and term is still recorded.
  setenv("VL_FAKECLIENT_INIT", "0x800706B3", 1);
  vl::ComPtr<IVLReportStatusEvent> r;
  EXPECT_EQ(Create(nullptr, IID_IVLReportStatusEvent, reinterpret_cast<void**>(r.GetAddressOf())),
            static_cast<HRESULT>(0x800706B3));
  EXPECT_FALSE(r);
  EXPECT_EQ(ClientCalls(), "init term ");
  unsetenv("VL_FAKECLIENT_INIT");

  // Nobody at the socket: still S_OK.
  Key(kEventLogKey).SetString(u"SyslogSocket", vl::W(root_ + "/none.sock"));
  ASSERT_EQ(Create(nullptr, IID_IVLReportStatusEvent, reinterpret_cast<void**>(r.GetAddressOf())), S_OK);
  EXPECT_EQ(r->WriteStatusEvents(), S_OK);
  EXPECT_TRUE(Nothing());
}

// The product gates, each in a fresh process (the answers are cached per process).
TEST_F(Status, ProductGates) {
  // Each row holds the branding, an extra product subkey written with only a version (or none),
  // and the event ids expected in order.
  struct Row {
    const char* branding;
    const char16_t* extraProduct;
    std::vector<std::string> ids;
  } rows[] = {
      {"Corvane Shieldkit Keystead Manager", nullptr,
       {"0x01101611", "0x01101612", "0x01101614", "0x01101613", "0x01101032", "0x01101031"}},
      {"Corvane Shieldkit Keystead Manager", u"Keystead Manager for Mk Enterprise",
       {"0x01101611", "0x01101612", "0x01101614", "0x01101613", "0x01101615", "0x01101616", "0x01101032",
        "0x01101031"}},
      {"Corvane Shieldkit Keystead Manager", u"Mk Enterprise Addon",
       {"0x01101615", "0x01101616", "0x01101032", "0x01101031"}},
      {"Mk Kiosk", nullptr, {"0x01101031"}},
      {"Other Product", nullptr, {"0x01101032", "0x01101031"}},
  };
  Key(kAppControl + std::u16string(u"{10000000-0000-4000-8000-000000000000}")).SetString(u"", vl::W(kPlugin));
  for (const Row& r : rows) {
    Brand(r.branding);
    vl::RegKey products = Key(u"SOFTWARE\\Veltrane\\Products");
    // Both extra product subkeys are removed before each row, so a product from an earlier row
    // never shows up in a later one.
    products.DeleteTree(u"Keystead Manager for Mk Enterprise");
    products.DeleteTree(u"Mk Enterprise Addon");
    if (r.extraProduct) WriteProducts(r.extraProduct, nullptr, nullptr, u"5.0");
    vltest::PeerOptions opts;
    opts.env = {{"VL_STATUS_CHILD", "1"}};
    // The child reruns this test binary, filtered to StatusChild.Report with VL_STATUS_CHILD set,
    // so its product answers are computed afresh; its events are drained here.
    vltest::PeerProcess child("/proc/self/exe", {"--gtest_filter=StatusChild.Report"}, opts);
    vltest::PeerResult res = child.Communicate("", 30000);
    // A nonzero exit fails the test and prints the child's output.
    ASSERT_EQ(res.rc, 0) << res.out << res.err;
    std::vector<std::string> ids;
    // Only event ids are compared, in arrival order.
    for (const Event& e : Drain()) ids.push_back(e.event);
    EXPECT_EQ(ids, r.ids) << r.branding;
  }
}

// The StatusEvents key is the system account's: another uid cannot point the reporter at
// a module of its own.
TEST_F(Status, OtherUidCannotRedirectReporter) {
  // Running the write as the nobody user needs root to switch uid, so the test is skipped
  // otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a step as another uid";
  const char* bin = std::getenv("VL_BIN_DIR");
  // vlreg comes from VL_BIN_DIR, or from the relative bin folder when that variable is unset.
  std::string vlreg = std::string(bin ? bin : "bin") + "/vlreg";
  vltest::PeerProcess p(vlreg,
                        {"set", "HKLM\\SOFTWARE\\Veltrane\\Client\\Configuration\\Reporter\\StatusEvents\\"
                                "{B0083210-FBF0-4FA5-86DA-E6CB5A52A95D}",
                         "/tmp/evil.so"},
                        vltest::PeerOptions::AsUser(vltest::kNobody, vltest::kNobody));
  vltest::PeerResult res = p.Communicate("", 30000);
  // The write as nobody must fail.
  EXPECT_NE(res.rc, 0) << res.out << res.err;
  // Process caches are reset so the value below is read afresh, not taken from a cached copy.
  vltest::ResetProcessCaches();
  vl::RegKey k;
  std::u16string path;
  ASSERT_EQ(vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, kStatusKey, vl::KEY_READ, k), ERROR_SUCCESS);
  ASSERT_EQ(k.QueryString(u"", path), ERROR_SUCCESS);
  // The default value still names the real module.
  EXPECT_EQ(vl::U8(path), evtest::kModule);
}

// The child of ProductGates: one report in the parent's root, then exit.
TEST(StatusChild, Report) {
  // Skipped in a normal run; only the child that ProductGates starts has VL_STATUS_CHILD set.
  if (!std::getenv("VL_STATUS_CHILD")) GTEST_SKIP() << "run by ProductGates";
  // Loads evtest::kModule directly instead of going through the StatusEvents key, then creates the
  // instance and reports once; the parent drains the events.
  void* h = dlopen(evtest::kModule.c_str(), RTLD_NOW);
  ASSERT_NE(h, nullptr);
  auto getClass = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(dlsym(h, "DllGetClassObject"));
  vl::ComPtr<IClassFactory> f;
  ASSERT_EQ(getClass(CLSID_LogStatusEvents, IID_IClassFactory, reinterpret_cast<void**>(f.GetAddressOf())), S_OK);
  vl::ComPtr<IVLReportStatusEvent> r;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IVLReportStatusEvent, reinterpret_cast<void**>(r.GetAddressOf())), S_OK);
  EXPECT_EQ(r->WriteStatusEvents(), S_OK);
}

}  // namespace

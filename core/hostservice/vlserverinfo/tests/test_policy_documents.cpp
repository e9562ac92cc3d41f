// The workgroup policy documents: how each place and element becomes a value of the
// merged map, the base-16 conversion of Data, and documents that try to reach outside.
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vlcommon/regkeys.h"
#include "vlserverinfo/src/hextext.h"
#include "vlserverinfo/src/xmldoc.h"
#include "vlserverinfo/tests/support/notifytest.h"
#include "vlserverinfo/tests/support/policytest.h"
#include "vltest/peer.h"

using namespace vltest;
namespace fs = std::filesystem;

namespace {

// Settings document name. It is read from PluginData and QrixData; the table expects a copy in
// GpoData to be ignored.
constexpr char kSettings[] = "VL_WgClient_Data.xml";
// Authentication-policy document name. It is read from GpoData, PluginData and QrixData.
constexpr char kAuth[] = "{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}.XML";
// Status that Ask reports in Answer::hr for a name with no value; Value turns it into "absent".
constexpr HRESULT kAbsent = static_cast<HRESULT>(0x80070002);

// One document in a folder below the install folder.
struct Doc {
  std::string folder;  // PluginData, GpoData, QrixData
  std::string file;
  std::string text;
  // When set, Write emits the bytes FF FE and then each UTF-16 unit low byte first, so surrogate
  // pairs pass through unchanged.
  bool utf16 = false;  // written as UTF-16LE with a byte-order mark
};

// A settings document with one "Policies" group holding the given Item settings.
std::string Settings(const std::string& items, const std::string& more = "") {
  // The optional more text goes after the Policies group but still inside Items; the tables use it
  // for a Domains group.
  return "<?xml version=\"1.0\"?>\n<Root><Items>\n  <Group>\n    <Name>Policies</Name>\n" + items +
         "  </Group>\n" + more + "</Items></Root>\n";
}
// Nothing is escaped, so an entity reference such as "&leak;" in data reaches the parser as
// markup.
std::string Item(const std::string& name, const std::string& type, const std::string& data) {
  return "    <Item><Name>" + name + "</Name><Type>" + type + "</Type><Data>" + data + "</Data></Item>\n";
}

class WorkgroupTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    // Every test gets a fresh install folder under root_. The registry value below points the
    // provider's install path at it, so only documents written here are found.
    install_ = root_ + "/install";
    fs::create_directories(install_);
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane", u"VeltranePath", vl::W(install_)),
              ERROR_SUCCESS);
  }
  void Write(const Doc& d) {
    fs::create_directories(install_ + "/" + d.folder);
    // The file is truncated, so writing the same folder and file again replaces the document
    // rather than appending to it.
    std::ofstream f(install_ + "/" + d.folder + "/" + d.file, std::ios::binary | std::ios::trunc);
    if (!d.utf16) {
      f << d.text;
      return;
    }
    std::u16string w = vl::W(d.text);
    f.put('\xFF').put('\xFE');
    for (char16_t c : w) f.put(static_cast<char>(c & 0xFF)).put(static_cast<char>(c >> 8));
  }
  // The answer as "<text>" (status 0) or "absent"; other statuses as "hr=<hex>".
  std::string Value(const std::u16string& name) {
    // A failed call gives "call=" and the decimal status. Any other non-zero status is shown as
    // eight hex digits, so S_FALSE becomes "hr=00000001".
    Answer a = Ask(info_.Get(), name);
    if (a.call != S_OK) return "call=" + std::to_string(a.call);
    if (a.hr == kAbsent) return "absent";
    if (a.hr != S_OK) return vl::Format("hr=%08X", static_cast<unsigned>(a.hr));
    return a.text;
  }
  std::string install_;
};

// One parameterised case. The docs are written in order, and then gpoDwords are set in the Group
// Policy key. Each expect pair is a name and its wanted Value string.
struct DocRow {
  const char* what;
  std::vector<Doc> docs;
  std::vector<std::pair<std::u16string, DWORD>> gpoDwords;  // values of the Group Policy key
  std::vector<std::pair<std::u16string, std::string>> expect;
};

const std::u16string kApp = u"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\";

// In "hexadecimal Data", "10" answers d:16 and "0x1F" answers d:31 because Data is base 16. "zz"
// gives d:0, and a REG_SZ loses its outer spaces and newline but keeps inner ones.
std::vector<DocRow> DocRows() {
  // Later rows expect PluginData over QrixData (Both is 1, not 2) and the Group Policy key over
  // every document (Key is 7). LogonPolicy comes from GpoData's 1, not PluginData's 2. Of names
  // differing only in case, the first wins. A bad Type drops the rest of its group but not a later
  // Domains group. A domain Type must be lowercase "boolean", and Data other than true in any case
  // gives 0.
  return {
      {"hexadecimal Data",
       {{"PluginData", kSettings,
         Settings(Item("TOTP\\OTPLength", "REG_DWORD", "10") + Item("A", "REG_DWORD", "0x1F") +
                  Item("B", "REG_QWORD", "  A0000000F ") + Item("C", "REG_DWORD", "zz") +
                  Item("D", "REG_SZ", "  text with  spaces \n"))}},
       {},
       {{u"TOTP\\OTPLength", "d:16"}, {u"A", "d:31"}, {u"B", "q:A0000000F"}, {u"C", "d:0"}, {u"D", "s:text with  spaces"}}},
      {"places in order, the key over every document",
       {{"PluginData", kSettings, Settings(Item("Both", "REG_DWORD", "1") + Item("Key", "REG_DWORD", "1"))},
        {"QrixData", kSettings, Settings(Item("Both", "REG_DWORD", "2") + Item("OnlyQrix", "REG_DWORD", "2"))},
        {"GpoData", kAuth,
         "<P><LogonPolicy><PolicyItems><PolicyItem>1</PolicyItem></PolicyItems></LogonPolicy></P>"},
        {"PluginData", kAuth,
         "<P><LogonPolicy><PolicyItems><PolicyItem>2</PolicyItem></PolicyItems></LogonPolicy>"
         "<RuntimePolicy><PolicyItems><PolicyItem>3</PolicyItem></PolicyItems></RuntimePolicy></P>"},
        {"QrixData", kAuth,
         "<P><RuntimePolicy><PolicyItems><PolicyItem>4</PolicyItem></PolicyItems></RuntimePolicy>"
         "<KioskRuntimePolicy><PolicyItems><PolicyItem>5</PolicyItem></PolicyItems></KioskRuntimePolicy></P>"}},
       {{u"Key", 7}},
       {{u"Both", "d:1"},
        {u"OnlyQrix", "d:2"},
        {u"Key", "d:7"},
        {u"LogonPolicy", "a:[q:1]"},
        {u"RuntimePolicy", "a:[q:3]"},
        {u"KioskRuntimePolicy", "a:[q:5]"}}},
      {"the first of two equal names",
       {{"PluginData", kSettings, Settings(Item("Twice", "REG_DWORD", "1") + Item("TWICE", "REG_DWORD", "2"))}},
       {},
       {{u"Twice", "d:1"}}},
      {"Policies before Item children",
       {{"PluginData", kSettings,
         Settings(Item("FromItem", "REG_DWORD", "1") +
                  "<Policies><Setting><Name>FromPolicies</Name><Type>REG_DWORD</Type><Data>2</Data></Setting>"
                  "<!-- a comment is no setting --></Policies>")}},
       {},
       {{u"FromItem", "absent"}, {u"FromPolicies", "d:2"}}},
      {"two Items elements: nothing",
       {{"PluginData", kSettings,
         "<R><Items><Group><Name>Policies</Name>" + Item("X", "REG_DWORD", "1") + "</Group></Items><Items/></R>"}},
       {},
       {{u"X", "absent"}}},
      {"the group name is exact",
       {{"PluginData", kSettings,
         "<R><Items><Group><Name>policies</Name>" + Item("Lower", "REG_DWORD", "1") + "</Group><Group><Name>Policies</Name>" +
             Item("Exact", "REG_DWORD", "1") + "</Group><Group><Name>Policies</Name>" + Item("Second", "REG_DWORD", "1") +
             "</Group></Items></R>"}},
       {},
       {{u"Lower", "absent"}, {u"Exact", "d:1"}, {u"Second", "absent"}}},
      {"a bad Type between two good settings",
       {{"PluginData", kSettings,
         Settings(Item("First", "REG_DWORD", "1") + Item("Bad", "REG_BINARY", "1") + Item("Third", "REG_DWORD", "3") +
                      "<Item><Name>NoData</Name><Type>REG_DWORD</Type></Item>",
                  "<Group><Name>Domains</Name><Item><Name>CORP</Name><Type>boolean</Type><Data>true</Data></Item></Group>")}},
       {},
       {{u"First", "d:1"}, {u"Bad", "absent"}, {u"Third", "absent"}, {u"AuthenticationDomains\\CORP", "d:1"}}},
      {"domain items",
       {{"PluginData", kSettings,
         "<R><Items><Group><Name>Domains</Name>"
         "<Item><Name>UP</Name><Type>boolean</Type><Data>TRUE</Data></Item>"
         "<Item><Name>CAP</Name><Type>Boolean</Type><Data>true</Data></Item>"
         "<Item><Name>YES</Name><Type>boolean</Type><Data>yes</Data></Item>"
         "<Item><Name>UP</Name><Type>boolean</Type><Data>false</Data></Item>"
         "<Item><Type>boolean</Type><Data>true</Data></Item>"
         "</Group></Items></R>"}},
       {},
       {{u"AuthenticationDomains\\UP", "d:1"}, {u"AuthenticationDomains\\CAP", "absent"}, {u"AuthenticationDomains\\YES", "d:0"}}},
      {"both authentication-policy element forms",
       {{"PluginData", kAuth,
         "<Policies>\n"
         "  <LogonPolicy><PolicyItems><PolicyItem>1</PolicyItem><PolicyItem> A0 </PolicyItem></PolicyItems></LogonPolicy>\n"
         "  <RuntimePolicy><PolicyItems/></RuntimePolicy>\n"
         "  <Two><PolicyItems/><PolicyItems/><Name>TwoLists</Name><Type>REG_DWORD</Type><Data>5</Data></Two>\n"
         "  <Conditions><Name>LogonPolicyConditions</Name><Type>REG_SZ</Type><Data>any</Data></Conditions>\n"
         "  <NotAPolicy/>\n"
         "  <Q><Name>Big</Name><Type>REG_QWORD</Type><Data>FFFFFFFFFF</Data></Q>\n"
         "</Policies>"}},
       {},
       {{u"LogonPolicy", "a:[q:1,q:A0]"},
        {u"RuntimePolicy", "absent"},
        {kApp + u"TwoLists", "d:5"},
        {kApp + u"LogonPolicyConditions", "s:any"},
        {kApp + u"Big", "q:FFFFFFFFFF"}}},
      {"a bad Type ends an authentication-policy document",
       {{"PluginData", kAuth,
         "<P><A><Name>One</Name><Type>REG_SZ</Type><Data>1</Data></A><B><Name>Two</Name><Type>DWORD</Type><Data>2</Data></B>"
         "<C><Name>Three</Name><Type>REG_SZ</Type><Data>3</Data></C></P>"}},
       {},
       {{kApp + u"One", "s:1"}, {kApp + u"Two", "absent"}, {kApp + u"Three", "absent"}}},
      {"a GpoData document and a UTF-16 document",
       {{"GpoData", kAuth,
         "<P><KioskRuntimePolicy><PolicyItems><PolicyItem>0x21</PolicyItem></PolicyItems></KioskRuntimePolicy></P>"},
        {"GpoData", kSettings, Settings(Item("NotReadFromGpoData", "REG_DWORD", "1"))},
        {"QrixData", kSettings,
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" +
             Settings(Item("Wide", "REG_SZ", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC")).substr(std::string("<?xml version=\"1.0\"?>").size()),
         true}},
       {},
       {{u"KioskRuntimePolicy", "a:[q:21]"}, {u"NotReadFromGpoData", "absent"}, {u"Wide", "s:\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"}}},
      {"documents that do not parse give nothing, the next place still counts",
       {{"PluginData", kSettings, Settings(Item("Broken", "REG_DWORD", "1")) + "<unclosed>"},
        {"PluginData", kAuth, std::string("\xFF\xFE\x3C", 3), false},
        {"QrixData", kSettings, Settings(Item("Broken", "REG_DWORD", "2") + Item("Invalid\xC3", "REG_DWORD", "2"))},
        {"QrixData", kAuth, "<P><LogonPolicy><PolicyItems><PolicyItem>3</PolicyItem></PolicyItems></LogonPolicy></P>"}},
       {},
       {{u"Broken", "absent"}, {u"LogonPolicy", "a:[q:3]"}}},
  };
}

class DocumentTable : public WorkgroupTest, public testing::WithParamInterface<DocRow> {};

}  // namespace

// All documents are on disk and the key values are set before the first question, so each expected
// answer reflects every place at once. A failure names the asked value in UTF-8.
TEST_P(DocumentTable, EntriesOfTheMergedMap) {
  const DocRow& row = GetParam();
  for (const Doc& d : row.docs) Write(d);
  for (const auto& [name, v] : row.gpoDwords) SetDword(Source::Of(Source::Gpo), name, v);
  for (const auto& [name, want] : row.expect) EXPECT_EQ(Value(name), want) << vl::U8(name);
}

INSTANTIATE_TEST_SUITE_P(Rows, DocumentTable, testing::ValuesIn(DocRows()), [](const auto& info) {
  std::string n;
  // Each non-alphanumeric character becomes '_', so "two Items elements: nothing" becomes
  // "two_Items_elements__nothing". The unsigned char cast keeps isalnum defined for bytes above
  // 127.
  for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// The rows read base 16 the way strtoul does: leading blanks, a sign and a 0x prefix are allowed,
// and reading stops at the first non-hex character, so "12zz" gives 0x12. "-2" wraps to
// 0xFFFFFFFE. An overflowing value saturates, so "100000000" gives 0xFFFFFFFF as a DWORD but fits
// as a QWORD. "-100000000" saturates as a DWORD yet wraps as a QWORD.
TEST(DataConversion, AsTheCLibraryReadsBase16) {
  struct Row {
    const char16_t* text;
    uint32_t dword;
    uint64_t qword;
  } rows[] = {
      {u"10", 0x10, 0x10},
      {u"0x1F", 0x1F, 0x1F},
      {u"0X1f", 0x1F, 0x1F},
      {u"  7", 7, 7},
      {u"\t+a", 0xA, 0xA},
      {u"-1", 0xFFFFFFFFu, UINT64_MAX},
      {u"-2", 0xFFFFFFFEu, UINT64_MAX - 1},
      {u"FFFFFFFF", 0xFFFFFFFFu, 0xFFFFFFFFull},
      {u"100000000", 0xFFFFFFFFu, 0x100000000ull},
      {u"-100000000", 0xFFFFFFFFu, 0ull - 0x100000000ull},
      {u"FFFFFFFFFFFFFFFF", 0xFFFFFFFFu, UINT64_MAX},
      {u"10000000000000000", 0xFFFFFFFFu, UINT64_MAX},
      {u"12zz", 0x12, 0x12},
      {u"zz", 0, 0},
      {u"", 0, 0},
      {u"0x", 0, 0},
      {u"0xg", 0, 0},
      {u"- 1", 0, 0},
  };
  // Both widths are checked on the same text, since one row can saturate in 32 bits and wrap in
  // 64.
  for (const Row& r : rows) {
    EXPECT_EQ(vlsi::HexToU32(r.text), r.dword) << vl::U8(r.text);
    EXPECT_EQ(vlsi::HexToU64(r.text), r.qword) << vl::U8(r.text);
  }
}

// ---- Documents that try to reach outside ------------------------------------------

namespace {

// Counts what a document gives: every value and domain it hands over.
class Collect : public vlsi::CExtXMLPacker {
 public:
  using CExtXMLPacker::CExtXMLPacker;
  // Each value is recorded as "name=" plus its ValueString. Returning S_OK lets processing go on
  // to the next element.
  HRESULT SetPolicyValues(DWORD count, const VL_SERVER_INFO_EX* values) override {
    for (DWORD i = 0; i < count; ++i) names.push_back(vl::U8(values[i].name) + "=" + ValueString(values[i].value));
    return S_OK;
  }
  // Domains are recorded as "name=on" or "name=off", so a leaked entity would show in the name as
  // well.
  HRESULT ActivateDomains(const vlsi::DomainList& d) override {
    for (const auto& [n, on] : d) names.push_back(vl::U8(n) + (on ? "=on" : "=off"));
    return S_OK;
  }
  std::vector<std::string> names;
};

// ru_maxrss is a high-water mark that never falls. A difference between two readings therefore
// measures how far the peak grew in between.
long MaxRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

TEST_F(WorkgroupTest, ExternalEntitiesAndDtdsAreNeverFetched) {
  // A file the documents name, watched for any open.
  const std::string secret = root_ + "/secret.txt";
  // The file holds the marker "SECRET", so any value that contains it shows that an entity was
  // expanded from disk.
  std::ofstream(secret) << "SECRET";
  // The watch is non-blocking. A later read that fails with EAGAIN proves no open or access event
  // was queued.
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  // A loopback listener the documents name as their DTD.
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel pick a free port; getsockname then reads back the one chosen
  // for the URL.
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 8), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.dtd";

  // Four forms of outside reference: a general entity with a file URL, a parameter entity expanded
  // in the internal subset, an external DTD by SYSTEM, and one by PUBLIC.
  Write({"PluginData", kSettings,
         "<!DOCTYPE Root [<!ENTITY leak SYSTEM \"file://" + secret + "\">]>" +
             Settings(Item("Leak", "REG_SZ", "&leak;") + Item("Plain", "REG_DWORD", "1"))});
  Write({"PluginData", kAuth,
         "<!DOCTYPE P [<!ENTITY % ext SYSTEM \"" + secret + "\"> %ext;]><P><A><Name>Param</Name><Type>REG_SZ</Type><Data>x</Data></A></P>"});
  Write({"QrixData", kSettings,
         "<!DOCTYPE Root SYSTEM \"" + url + "\">" + Settings(Item("Dtd", "REG_SZ", "&fromdtd;") + Item("AfterDtd", "REG_DWORD", "2"))});
  Write({"QrixData", kAuth, "<!DOCTYPE P PUBLIC \"-//X//Y\" \"" + url + "\"><P><A><Name>Pub</Name><Type>REG_SZ</Type><Data>y</Data></A></P>"});

  std::vector<std::string> seen;
  // Only the absence of the marker is checked, so a document refused outright passes as well as
  // one that kept the entity text.
  for (const char16_t* n : {u"Leak", u"Plain", u"Dtd", u"AfterDtd"}) seen.push_back(Value(n));
  seen.push_back(Value(kApp + u"Param"));
  seen.push_back(Value(kApp + u"Pub"));
  for (const auto& s : seen) EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;

  // Also straight through the parser, from text.
  for (const std::string& text :
       {"<!DOCTYPE P [<!ENTITY leak SYSTEM \"" + secret + "\">]><P><A><Name>N</Name><Type>REG_SZ</Type><Data>&leak;</Data></A></P>",
        "<!DOCTYPE P SYSTEM \"" + url + "\"><P/>", "<?xml-stylesheet href=\"" + url + "\"?><P/>",
        "<P xmlns:xi=\"http://www.w3.org/2001/XInclude\"><xi:include href=\"" + secret + "\"/></P>"}) {
    Collect c(vl::W(text).c_str());
    c.ProcessVLAuthPolicies();
    for (const auto& s : c.names) EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
  }

  char buf[4096];
  // Both checks run after every document was parsed. A queued inotify event or a pending
  // connection would make the call succeed instead of failing with EAGAIN.
  EXPECT_LT(read(in, buf, sizeof buf), 0) << "the secret file was opened";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_LT(accept(ls, nullptr, nullptr), 0) << "a document connected to the listener";
  EXPECT_EQ(errno, EAGAIN);
  // Both descriptors are closed only here, so a failed ASSERT above leaks them for the rest of the
  // process.
  close(in);
  close(ls);
}

TEST(HostileDocuments, BoundedAndRefusedWithoutACrash) {
  // Each entity from b to k repeats the one before it ten times. The lambda captures prev by
  // reference, and the loop's prev = e++ makes prev the letter just defined.
  std::string lol = "<!DOCTYPE P [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  char prev = 'a';
  for (char e = 'b'; e <= 'k'; prev = e++)
    lol += std::string("<!ENTITY ") + e + " \"" + [&] {
      std::string s;
      for (int i = 0; i < 10; ++i) s += std::string("&") + prev + ";";
      return s;
    }() + "\">";
  lol += "]><P><A><Name>Bomb</Name><Type>REG_SZ</Type><Data>&k;</Data></A></P>";

  std::string deep;
  // 100000 nested open elements that are never closed.
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  std::string wide = "<P>";
  while (wide.size() < 5u << 20) wide += "<A><Name>N</Name><Type>REG_SZ</Type><Data>x</Data></A>";
  wide += "</P>";
  std::string many = "<P>";
  // 300000 empty sibling elements.
  for (int i = 0; i < 300000; ++i) many += "<x/>";
  many += "</P>";

  long before = MaxRssKb();
  // Each text must be refused when it is constructed. m_hr is S_FALSE, both Process calls return
  // S_FALSE, and nothing reaches Collect.
  for (const std::string* text : {&lol, &deep, &wide, &many}) {
    Collect c(vl::W(*text).c_str());
    EXPECT_EQ(c.m_hr, S_FALSE);
    EXPECT_EQ(c.ProcessVLAuthPolicies(), S_FALSE);
    EXPECT_EQ(c.ProcessVLSettings(), S_FALSE);
    EXPECT_TRUE(c.names.empty());
  }
  // 10^10 characters were asked for; the bomb must stay far below that.
  EXPECT_LT(MaxRssKb() - before, 256 * 1024);

  // Text that is no valid UTF-16, and a null source.
  const char16_t lone[] = {u'<', u'P', u'>', 0xD800, u'<', u'/', u'P', u'>', 0};
  EXPECT_EQ(Collect(lone).m_hr, S_FALSE);
  // A null source is reported as E_INVALIDARG, both at construction and by each Process call.
  Collect none(static_cast<const WCHAR*>(nullptr));
  EXPECT_EQ(none.m_hr, E_INVALIDARG);
  EXPECT_EQ(none.ProcessVLSettings(), E_INVALIDARG);
  EXPECT_EQ(none.ProcessVLAuthPolicies(), E_INVALIDARG);
  // The declaration of a text does not change how it is read.
  Collect declared(u"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><P><A><Name>N</Name><Type>REG_SZ</Type><Data>\u00E9</Data></A></P>");
  EXPECT_EQ(declared.m_hr, S_OK);
  declared.ProcessVLAuthPolicies();
  EXPECT_EQ(declared.names, std::vector<std::string>{"Applications\\{5ED04F3F-AC3E-4BE0-A157-782B204E2B8C}\\N=s:\xC3\xA9"});
}

// ---- IVLServerInfoExt -------------------------------------------------------------

namespace {

class ServerInfoExt : public WorkgroupTest {
 protected:
  void SetUp() override {
    WorkgroupTest::SetUp();
    // The extension interface comes from the same host object that serves info_.
    ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&ext_)), S_OK);
  }
  void TearDown() override {
    // ext_ is released before the base teardown, so no reference to the host outlives it.
    ext_.Reset();
    WorkgroupTest::TearDown();
  }
  // Every value below the local policy key, as "subkey\name=<type>:<data>".
  static std::vector<std::string> LocalValues(const std::u16string& path = vltest::kLocalKey, const std::string& rel = "") {
    std::vector<std::string> out;
    vl::RegKey k;
    if (vl::RegKey::Open(vl::HKEY_LOCAL_MACHINE, path, vl::KEY_READ, k) != ERROR_SUCCESS) return out;
    std::u16string name;
    DWORD type = 0;
    std::vector<uint8_t> data;
    for (DWORD i = 0; k.EnumValue(i, name, &type, &data) == ERROR_SUCCESS; ++i) {
      std::string v;
      if (type == vl::REG_DWORD && data.size() == 4) {
        // The four bytes are put together little-endian; data[3] is widened to uint32_t before the
        // shift by 24.
        v = "d:" + std::to_string(data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24);
      } else if (type == vl::REG_SZ || type == vl::REG_MULTI_SZ) {
        // An odd byte count drops its last byte.
        std::u16string s(data.size() / 2, u'\0');
        std::memcpy(s.data(), data.data(), s.size() * 2);
        // A REG_SZ is cut at its first NUL. In a REG_MULTI_SZ the separators stay and show as '|'.
        if (type == vl::REG_SZ) s.resize(s.find(u'\0') == std::u16string::npos ? s.size() : s.find(u'\0'));
        for (auto& c : s)
          if (!c) c = u'|';
        v = (type == vl::REG_SZ ? "s:" : "m:") + vl::U8(s);
      } else {
        // Other types show only their number; a QWORD, type 11, appears as "t11".
        v = "t" + std::to_string(type);
      }
      out.push_back(rel + vl::U8(name) + "=" + v);
    }
    std::u16string child;
    for (DWORD i = 0; k.EnumKey(i, child) == ERROR_SUCCESS; ++i) {
      auto sub = LocalValues(path + u"\\" + child, rel + vl::U8(child) + "\\");
      out.insert(out.end(), sub.begin(), sub.end());
    }
    return out;
  }
  vl::ComPtr<IVLServerInfoExt> ext_;
};

}  // namespace

TEST_F(ServerInfoExt, CopyWritesTheSettingsGroupIntoTheLocalKey) {
  auto system = As(SystemCaller());
  // Nothing to read: S_OK, nothing written.
  EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(nullptr), S_OK);
  EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(u""), S_OK);
  EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(u"<not xml"), S_OK);
  EXPECT_TRUE(LocalValues().empty());

  // The file on disk differs from the text passed next, so the result shows which one was copied.
  Write({"PluginData", kSettings, Settings(Item("FromFile", "REG_DWORD", "1"))});
  const std::string text = Settings(Item("TOTP\\OTPLength", "REG_DWORD", "A") + Item("STSPath", "REG_SZ", "https://sts") +
                                        Item("LogonPolicy", "REG_DWORD", "3") + Item("Big", "REG_QWORD", "100000000"),
                                    "<Group><Name>Domains</Name><Item><Name>CORP</Name><Type>boolean</Type><Data>true</Data>"
                                    "</Item></Group>");
  EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(vl::W(text).c_str()), S_OK);
  // Data "A" is base 16, so OTPLength is d:10. Big is stored as a QWORD and the CORP domain is not
  // copied.
  std::vector<std::string> want = {"Big=t11", "LogonPolicy=d:3", "STSPath=s:https://sts", "TOTP\\OTPLength=d:10"};
  std::vector<std::string> got = LocalValues();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << "the text, not the file; no domains";

  // Without text the file is read; authentication policies take their form.
  Write({"PluginData", kSettings,
         Settings(Item("FromFile", "REG_DWORD", "1") + Item("LogonPolicy", "REG_DWORD", "10001"))});
  // With null text the file just rewritten is read and copied, on top of what the first copy left.
  EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(nullptr), S_OK);
  got = LocalValues();
  EXPECT_NE(std::find(got.begin(), got.end(), "FromFile=d:1"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "LogonPolicy=d:65537"), got.end());
  // Local machine values: answered with status 1, the map was not rebuilt for them.
  Answer a = Ask(info_.Get(), u"FromFile");
  EXPECT_EQ(a.hr, S_OK) << "the rebuild reads the file itself";
  a = Ask(info_.Get(), u"STSPath");
  EXPECT_EQ(a.hr, S_FALSE);
  EXPECT_EQ(a.text, "s:https://sts");
}

TEST_F(ServerInfoExt, CopyRefusesAnOrdinaryCaller) {
  Write({"PluginData", kSettings, Settings(Item("FromFile", "REG_DWORD", "1"))});
  {
    // The caller scope ends at the closing brace, so the admin call below runs as another caller.
    auto user = As(UserCaller(vltest::kNobody));
    // Refusal comes before any reading, whether or not text is passed. The check that follows
    // finds the local key still empty.
    EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(nullptr), E_ACCESSDENIED);
    EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(vl::W(Settings(Item("X", "REG_DWORD", "1"))).c_str()), E_ACCESSDENIED);
  }
  EXPECT_TRUE(LocalValues().empty());
  auto admin = As(AdminCaller());
  EXPECT_EQ(ext_->CopyWorkgroupPoliciesLocally(nullptr), S_OK);
  // Only the file's single setting is written, which shows the refused calls left nothing behind.
  EXPECT_EQ(LocalValues(), std::vector<std::string>{"FromFile=d:1"});
}

TEST_F(ServerInfoExt, SetWorkgroupPoliciesRebuildsOnceBeforeTheFirstRead) {
  TraceOn();
  // The host is restarted with tracing on, so the trace covers the provider from its start and
  // counts every rebuild.
  ext_.Reset();
  StopHost();
  StartHost();
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&ext_)), S_OK);
  Write({"PluginData", kSettings, Settings(Item("Doc", "REG_DWORD", "1"))});
  // The first call builds the map from the document holding 1.
  EXPECT_EQ(ext_->SetWorkgroupPolicies(0, nullptr), S_OK);
  // The document changes; the first read uses the map already built.
  Write({"PluginData", kSettings, Settings(Item("Doc", "REG_DWORD", "2"))});
  // The document now holds 2, but the read is answered from the map built by the call above.
  EXPECT_EQ(Value(u"Doc"), "d:1");
  // The rebuild tells the subscribers what changed.
  vl::ComPtr<IVLServerInfoNotify> notify;
  ASSERT_EQ(host_->QueryInterface(IID_PPV_ARGS(&notify)), S_OK);
  auto rec = MakeRecorder();
  DWORD cookie = 0;
  ASSERT_EQ(notify->RegisterNotification(u"", rec.Get(), &cookie), S_OK);
  // The count is taken before the rebuild, so WaitAfter returns only notices caused by it.
  const size_t seen = rec->Count();
  EXPECT_EQ(ext_->SetWorkgroupPolicies(7, host_.Get()), S_OK);
  Notice n = rec->WaitAfter(seen);
  // A notice entry starts with the changed name followed by '|'.
  EXPECT_TRUE(std::any_of(n.begin(), n.end(), [](const std::string& e) { return e.rfind("Doc|", 0) == 0; }))
      << ::testing::PrintToString(n);
  EXPECT_EQ(notify->UnregisterNotification(cookie), S_OK);
  notify.Reset();
  // After the second rebuild the read sees the rewritten document.
  EXPECT_EQ(Value(u"Doc"), "d:2");
  ext_.Reset();
  // Stopping the host before reading the trace ensures it holds everything the provider wrote.
  StopHost();
  int rebuilds = 0;
  for (const auto& r : ProviderTrace())
    if (r.find("GPO entries") != std::string::npos) ++rebuilds;
  // The two calls to SetWorkgroupPolicies give two rebuilds. The reads in between do not cause a
  // third.
  EXPECT_EQ(rebuilds, 2);
}

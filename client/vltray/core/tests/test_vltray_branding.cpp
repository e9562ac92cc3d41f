// Branded texts over the installation's branding strings, the agent's own strings file,
// the product information and the edition probes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vlplatform/registry.h"
#include "vlplatform/text.h"
#include "vltest/root.h"
#include "vltraycore/branding.h"

namespace {

class BrandingTest : public vltest::RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    vltray::ResetBrandingCaches();
  }
  void TearDown() override {
    vltray::SetAgentStringsFile("");
    vltray::ResetBrandingCaches();
    RootTest::TearDown();
  }
  // Installs a branding strings file with these lines (none: DLLPath names a missing file).
  void Brand(const std::string& lines, bool present = true) {
    const std::string file = root_ + "/branding.strings";
    if (present) std::ofstream(file) << lines;
    else std::remove(file.c_str());
    ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Branding\\Common", u"DLLPath", vl::W(file)),
              ERROR_SUCCESS);
    vltest::ResetProcessCaches();
    vltray::ResetBrandingCaches();
  }
  static std::string Branded(const char16_t* text) {
    std::u16string s = text;
    vltray::ApplyBranding(s);
    return vl::U8(s);
  }
};

TEST_F(BrandingTest, PlaceholdersFallBackToTheStringBefore) {
  const char16_t* all = u"<<%PN%>>|<<%SP%>>|<<%MA%>>|<<%CO%>>";
  struct Case {
    const char* strings;
    bool present;
    const char* expected;
  } cases[] = {
      {"103=Ostrel Suite\n1101=Ostrel\n1103=Veltrane\n", true, "Ostrel Suite|Ostrel|Veltrane|Veltrane"},
      {"103=Ostrel Suite\n1103=Veltrane\n", true, "Ostrel Suite|Ostrel Suite|Veltrane|Veltrane"},
      {"1101=Ostrel\n1103=Veltrane\n", true, "|Ostrel|Veltrane|Veltrane"},
      {"103=Ostrel Suite\n1101=Ostrel\n", true, "Ostrel Suite|Ostrel|Ostrel|Ostrel"},
      {"103=Ostrel Suite\n", true, "Ostrel Suite|Ostrel Suite|Ostrel Suite|Ostrel Suite"},
      {"# no strings\n", true, "|||"},
      {"", false, "|||"},
  };
  for (const Case& c : cases) {
    Brand(c.strings, c.present);
    EXPECT_EQ(Branded(all), c.expected) << c.strings << (c.present ? "" : " (file missing)");
  }
  Brand("103=Ostrel Suite\n1103=Veltrane\n");
  EXPECT_EQ(Branded(u"<<%PN%>> by <<%MA%>>, <<%PN%>> again; <<%XX%>> stays"),
            "Ostrel Suite by Veltrane, Ostrel Suite again; <<%XX%>> stays");
  // A value holding a placeholder is not expanded again.
  Brand("103=<<%PN%>>!\n");
  EXPECT_EQ(Branded(u"<<%PN%>><<%PN%>>"), "<<%PN%>>!<<%PN%>>!");
}

TEST_F(BrandingTest, AgentStringsFromTheStringsFile) {
  Brand("103=Ostrel Suite\n1101=Ostrel\n1103=Veltrane\n");
  vltray::SetAgentStringsFile(VL_AGENT_STRINGS);
  EXPECT_EQ(vl::U8(vltray::LoadBrandedString(131)), "Ostrel Suite");
  EXPECT_EQ(vl::U8(vltray::LoadBrandedString(193)), "Open Ostrel");
  EXPECT_EQ(vl::U8(vltray::LoadBrandedString(113)), "Ostrel Suite was created by Veltrane.");
  EXPECT_EQ(vltray::LoadBrandedString(9999), u"");
  vltray::SetAgentStringsFile(root_ + "/missing.strings");
  EXPECT_EQ(vltray::LoadBrandedString(131), u"");
}

TEST_F(BrandingTest, ProductInformationAndEditions) {
  Brand("1102=Ostrel Workstation\n");
  const std::u16string key = u"SOFTWARE\\Veltrane\\Products\\Ostrel Workstation";
  {
    vltray::CProductInfo none;
    EXPECT_FALSE(none.portable);
    EXPECT_EQ(none.version, u"");
  }
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, key, u"ProductCaption", u"Ostrel"), ERROR_SUCCESS);
  ASSERT_EQ(vl::RegSetString(vl::HKEY_LOCAL_MACHINE, key, u"Version", u"9.1.0.4"), ERROR_SUCCESS);
  vltray::CProductInfo plain;
  EXPECT_EQ(plain.caption, u"Ostrel");
  EXPECT_EQ(plain.version, u"9.1.0.4");
  EXPECT_FALSE(plain.portable);
  // Without "Portable" the OEM edition's key is the flag.
  vl::RegKey oem;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Corvane Shieldkit Keystead Manager",
                               vl::KEY_ALL_ACCESS, oem),
            ERROR_SUCCESS);
  EXPECT_TRUE(vltray::CProductInfo().portable);
  ASSERT_EQ(vl::RegSetDword(vl::HKEY_LOCAL_MACHINE, key, u"Portable", 0), ERROR_SUCCESS);
  EXPECT_FALSE(vltray::CProductInfo().portable);

  EXPECT_TRUE(vltray::IsOstrelProductInstalled());
  EXPECT_FALSE(vltray::IsADProductInstalled());
  // Answered once per process.
  vl::RegKey ad;
  ASSERT_EQ(vl::RegKey::Create(vl::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Products\\Ostrel AD Kiosk", vl::KEY_ALL_ACCESS, ad),
            ERROR_SUCCESS);
  EXPECT_FALSE(vltray::IsADProductInstalled());
  vltray::ResetBrandingCaches();
  EXPECT_TRUE(vltray::IsADProductInstalled());
}

TEST(HostName, ShortAndFullForms) {
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  const std::string full = buf;
  EXPECT_EQ(vl::U8(vltray::CHostName(vltray::ComputerNameNetBIOS).Name()), full.substr(0, full.find('.')));
  EXPECT_EQ(vl::U8(vltray::CHostName(vltray::ComputerNameDnsHostname).Name()), full.substr(0, full.find('.')));
  EXPECT_EQ(vl::U8(vltray::CHostName(vltray::ComputerNameDnsFullyQualified).Name()), full);
}

}  // namespace

// The provider registry layout: registration, run-time cards, settings, unregistration.
#include <gtest/gtest.h>

#include <cstdlib>

#include "vlcommon/providerreg.h"
#include "vlinterfaces/cards.h"
#include "vlplatform/registry.h"
#include "vltest/root.h"

namespace {

using namespace VLProviderReg;
using vl::HKEY_LOCAL_MACHINE;

class ProviderRegTest : public vltest::RootTest {};

TEST_F(ProviderRegTest, ProvidersWriteTheirKeysAndValues) {
  ProviderInfo reader{CLSID_VLPCSCReaderProvider, u"/opt/vl/libvlpcsc.so", 15, 1, 0, u"VL PCSC Reader provider"};
  ASSERT_EQ(RegisterProvider(Kind::Reader, reader), S_OK);
  ProviderInfo hid{CLSID_VLHIDCardProvider, u"/opt/vl/libvlhidcards.so", 6, 2, 1, u"VL HID Cards provider"};
  CardEntry iclass{u"iCLASS", {0x3B, 0x8F}, {0xFF, 0xFF}, std::nullopt, 2, std::nullopt};
  CardEntry plain{u"Plain", {}, {}, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_EQ(RegisterProvider(Kind::Card, hid, {iclass, plain}), S_OK);

  const std::u16string rkey = u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens\\Reader Providers\\"
                              u"{095979BC-CFD5-4321-9CBF-97720FAB3873}";
  const std::u16string ckey = u"SOFTWARE\\Veltrane\\Core\\Cards and Tokens\\Card Providers\\"
                              u"{035E0A62-846E-4EF4-9596-40712F5AA0BA}";
  EXPECT_EQ(ProviderKey(Kind::Reader, CLSID_VLPCSCReaderProvider), rkey);
  EXPECT_EQ(CardsKey(CLSID_VLHIDCardProvider), ckey + u"\\Cards");
  const struct {
    std::u16string key, name;
    DWORD dword;
    std::u16string text;
  } values[] = {
      {rkey, u"Path", 0, u"/opt/vl/libvlpcsc.so"},  {rkey, u"Vendor", 0, u"Veltrane"},
      {rkey, u"Type", 15, u""},                     {rkey, u"Attributes", 1, u""},
      {rkey, u"Description", 0, u"VL PCSC Reader provider"},
      {ckey, u"Path", 0, u"/opt/vl/libvlhidcards.so"}, {ckey, u"Vendor", 0, u"Veltrane"},
      {ckey, u"Type", 6, u""},                      {ckey, u"Card Attributes", 2, u""},
      {ckey, u"Reader Attributes", 1, u""},         {ckey, u"Description", 0, u"VL HID Cards provider"},
      {ckey + u"\\Cards\\iCLASS", u"Subtype", 2, u""},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(std::string(v.name.begin(), v.name.end()));
    if (v.text.empty()) {
      DWORD d = 0;
      ASSERT_EQ(vl::RegGetDword(HKEY_LOCAL_MACHINE, v.key, v.name, d), ERROR_SUCCESS);
      EXPECT_EQ(d, v.dword);
    } else {
      std::u16string s;
      ASSERT_EQ(vl::RegGetString(HKEY_LOCAL_MACHINE, v.key, v.name, s), ERROR_SUCCESS);
      EXPECT_EQ(s, v.text);
    }
  }
  // A reader provider has no card values, a card provider no "Attributes".
  DWORD d = 0;
  EXPECT_EQ(vl::RegGetDword(HKEY_LOCAL_MACHINE, rkey, u"Card Attributes", d), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vl::RegGetDword(HKEY_LOCAL_MACHINE, ckey, u"Attributes", d), ERROR_FILE_NOT_FOUND);

  std::vector<std::u16string> names;
  ASSERT_EQ(ListCards(CLSID_VLHIDCardProvider, names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"iCLASS", u"Plain"}));
  CardEntry read;
  ASSERT_EQ(ReadCard(CLSID_VLHIDCardProvider, u"iCLASS", read), ERROR_SUCCESS);
  EXPECT_EQ(read.atr, iclass.atr);
  EXPECT_EQ(read.atrMask, iclass.atrMask);
  EXPECT_EQ(read.subtype, 2u);
  EXPECT_FALSE(read.options);
  ASSERT_EQ(ReadCard(CLSID_VLHIDCardProvider, u"Plain", read), ERROR_SUCCESS);
  EXPECT_TRUE(read.atr.empty());

  // Settings an administrator wrote into the provider's key.
  ASSERT_EQ(vl::RegSetDword(HKEY_LOCAL_MACHINE, rkey, u"PollingInterval", 250), ERROR_SUCCESS);
  ASSERT_EQ(ReadSettingDword(Kind::Reader, CLSID_VLPCSCReaderProvider, u"PollingInterval", d), ERROR_SUCCESS);
  EXPECT_EQ(d, 250u);
  std::u16string s;
  EXPECT_EQ(ReadSettingString(Kind::Card, CLSID_VLPKICardProvider, u"Mode", s), ERROR_FILE_NOT_FOUND);

  // Registering again keeps one key; unregistration removes everything below it.
  ASSERT_EQ(RegisterProvider(Kind::Card, hid, {iclass}), S_OK);
  UnregisterProvider(Kind::Card, CLSID_VLHIDCardProvider);
  UnregisterProvider(Kind::Card, CLSID_VLHIDCardProvider);  // already gone: no error
  vl::RegKey gone;
  EXPECT_EQ(vl::RegKey::Open(HKEY_LOCAL_MACHINE, ckey, vl::KEY_READ, gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ListCards(CLSID_VLHIDCardProvider, names), ERROR_FILE_NOT_FOUND);
  vl::RegKey kept;
  EXPECT_EQ(vl::RegKey::Open(HKEY_LOCAL_MACHINE, rkey, vl::KEY_READ, kept), ERROR_SUCCESS);
}

TEST_F(ProviderRegTest, RuntimeCardsAreGoneAfterARestartOfTheSystem) {
  setenv("VL_BOOT_ID", "boot-1", 1);
  vltest::ResetProcessCaches();
  ProviderInfo pki{CLSID_VLPKICardProvider, u"/opt/vl/libvlpkicards.so", 1, 0x10001, 1, u"VL PKI Cards provider"};
  CardEntry builtIn{u"Built-in", {0x3B, 0x00}, {0xFF, 0xFF}, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_EQ(RegisterProvider(Kind::Card, pki, {builtIn}), S_OK);
  CardEntry adopted{u"Adopted Card", {0x3B, 0x01}, {0xFF, 0xFF}, 0x80, 1, u"Some Middleware"};
  ASSERT_EQ(AddRuntimeCard(CLSID_VLPKICardProvider, adopted), S_OK);
  CardEntry read;
  ASSERT_EQ(ReadCard(CLSID_VLPKICardProvider, u"Adopted Card", read), ERROR_SUCCESS);
  EXPECT_EQ(read.provider, u"Some Middleware");
  EXPECT_EQ(read.options, 0x80u);
  vl::RegKey key;
  ASSERT_EQ(vl::RegKey::Open(HKEY_LOCAL_MACHINE, CardsKey(CLSID_VLPKICardProvider) + u"\\Adopted Card", vl::KEY_READ,
                             key),
            ERROR_SUCCESS);
  DWORD options = 0;
  ASSERT_EQ(key.QueryOptions(options), ERROR_SUCCESS);
  EXPECT_EQ(options, vl::REG_OPTION_VOLATILE);

  setenv("VL_BOOT_ID", "boot-2", 1);
  vltest::ResetProcessCaches();
  std::vector<std::u16string> names;
  ASSERT_EQ(ListCards(CLSID_VLPKICardProvider, names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Built-in"});

  // A provider without "Cards" gets one; card names never span keys.
  ASSERT_EQ(AddRuntimeCard(CLSID_VLHIDCardProvider, adopted), S_OK);
  ASSERT_EQ(ListCards(CLSID_VLHIDCardProvider, names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::u16string>{u"Adopted Card"});
  for (const char16_t* bad : {u"", u"..\\..\\Reader Providers", u"a\\b"}) {
    CardEntry c{bad, {}, {}, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(AddRuntimeCard(CLSID_VLHIDCardProvider, c), E_INVALIDARG);
    EXPECT_EQ(RegisterProvider(Kind::Card, pki, {c}), E_INVALIDARG);
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "vlplatform/alloc.h"
#include "vlplatform/clock.h"
#include "vlplatform/error.h"
#include "vlplatform/errortext.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"

using namespace vl;

TEST(Text, Utf8RoundTripAndInvalidInput) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  std::u16string w = Utf8ToUtf16(s);
  EXPECT_EQ(w, u"a\u00E9\u20AC\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(w), s);
  std::u16string out;
  EXPECT_FALSE(Utf8ToUtf16Strict("\xC3", out));         // truncated
  EXPECT_FALSE(Utf8ToUtf16Strict("\xC0\x80", out));     // overlong
  EXPECT_FALSE(Utf8ToUtf16Strict("\xED\xA0\x80", out)); // surrogate
  EXPECT_EQ(Utf8ToUtf16("x\xFFy"), u"x\uFFFDy");
  std::string n;
  EXPECT_FALSE(Utf16ToUtf8Strict(std::u16string(1, u'\xD800'), n));
}

TEST(Text, CaseInsensitiveCompare) {
  EXPECT_EQ(CompareNoCase(u"SOFTWARE\\Veltrane", u"software\\VELTRANE"), 0);
  EXPECT_EQ(CompareNoCase(u"\u00E9t\u00E9", u"\u00C9T\u00C9"), 0);
  EXPECT_EQ(CompareNoCase(u"\u0436", u"\u0416"), 0);
  EXPECT_LT(CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_LT(CompareNoCase(u"ab", u"ABC"), 0);
  EXPECT_EQ(ToLower(u"\u0178\u0141"), u"\u00FF\u0142");
}

TEST(Text, FormatNarrowAndWide) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatA("%s %c|%5d|%-4s|%.2s", "abc", 'z', 42, "x", "hello"), "abc z|   42|x   |he"},
      {FormatA("%ls=%S", u"wide\u00E9", u"two"), "wide\xC3\xA9=two"},
      {FormatA("%08X %I64d %llu %%", 0xC1100405u, -5LL, 7ULL), "C1100405 -5 7 %"},
      {FormatA("%s", static_cast<const char*>(nullptr)), "(null)"},
      {FormatA("%*d|%.*s", 4, 7, 2, "abcdef"), "   7|ab"},
      {FormatA("%1.1f %x", 2.25, 255u), "2.2 ff"},
      {Utf16ToUtf8(FormatW(u"%s %hs %c %hc|%ls %S", u"w", "n", u'W', 'N', u"l", "S")), "w n W N|l S"},
      {Utf16ToUtf8(FormatW(u"%d-%u", -1, 3u)), "-1-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Guid, TextAndByteForms) {
  GUID g = MakeGuid("{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}");
  EXPECT_EQ(g.Data1, 0xAA2FD877u);
  EXPECT_EQ(GuidToString(g), "{AA2FD877-ED65-4499-9C86-D90FB5CC1F9D}");
  EXPECT_EQ(GuidFromString("{aa2fd877-ed65-4499-9c86-d90fb5cc1f9d}"), g);
  EXPECT_FALSE(GuidFromString("AA2FD877-ED65-4499-9C86-D90FB5CC1F9D").has_value());
  EXPECT_TRUE(GuidFromString("AA2FD877-ED65-4499-9C86-D90FB5CC1F9D", true).has_value());
  EXPECT_FALSE(GuidFromString("{AA2FD877-ED65-4499-9C86-D90FB5CC1F9G}").has_value());
  EXPECT_FALSE(GuidFromString("{AA2FD877+ED65-4499-9C86-D90FB5CC1F9D}").has_value());
  auto net = GuidToNetworkBytes(g);
  EXPECT_EQ(net[0], 0xAA);
  EXPECT_EQ(net[4], 0xED);
  EXPECT_EQ(GuidFromNetworkBytes(net.data()), g);
  auto mem = GuidToMemoryBytes(g);
  EXPECT_EQ(mem[0], 0x77);
  EXPECT_EQ(mem[5], 0xED);
  EXPECT_EQ(GuidFromMemoryBytes(mem.data()), g);
  GUID a = NewGuid(), b = NewGuid();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Data3 >> 12, 4);
}

TEST(Alloc, TaggedBlocksAndWipe) {
  void* p = CoTaskMemAlloc(32);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TaggedSize(p), 32u);
  EXPECT_EQ(TaggedTagOf(p), AllocTag::CoTaskMem);
  p = CoTaskMemRealloc(p, 64);
  EXPECT_EQ(TaggedSize(p), 64u);
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  auto* z = static_cast<uint8_t*>(LocalAlloc(LPTR, 8));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(z[i], 0);
  LocalFree(z);
}

#ifndef NDEBUG
TEST(AllocDeathTest, WrongAllocatorAborts) {
  void* p = CoTaskMemAlloc(4);
  EXPECT_DEATH(LocalFree(p), "wrong allocator");
  CoTaskMemFree(p);
}
#endif

TEST(Clock, FileTimeCalendarAndTestClock) {
  SYSTEMTIME st{2024, 2, 0, 29, 13, 5, 9, 123};
  FILETIME ft{};
  ASSERT_TRUE(vl::SystemTimeToFileTime(st, ft));
  SYSTEMTIME back{};
  ASSERT_TRUE(vl::FileTimeToSystemTime(ft, back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wMilliseconds, 123);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(FileTimeToUnixSeconds(kFileTimeUnixEpoch), 0);
  SYSTEMTIME bad{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(vl::SystemTimeToFileTime(bad, ft));

  ManualClock mc(kFileTimeUnixEpoch, 1000);
  SetClock(&mc);
  EXPECT_EQ(GetTickCount64(), 1000u);
  mc.AdvanceMs(30000);
  EXPECT_EQ(GetTickCount(), 31000u);
  SYSTEMTIME now{};
  GetSystemTime(&now);
  EXPECT_EQ(now.wYear, 1970);
  EXPECT_EQ(now.wSecond, 30);
  SetClock(nullptr);
  EXPECT_GT(GetTickCount64(), 0u);
}

TEST(Error, GuardMapsExceptions) {
  EXPECT_EQ(Guard([] { ThrowHr(NTE_BAD_DATA); }), NTE_BAD_DATA);
  EXPECT_EQ(Guard([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(Guard([]() -> HRESULT { throw 5; }), E_UNEXPECTED);
  EXPECT_EQ(Guard([] { return S_FALSE; }), S_FALSE);
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), E_ACCESSDENIED);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(HResultText(E_ACCESSDENIED), "0x80070005");
}

TEST(Error, GuardWithTheCallersRuleForOtherExceptions) {
  // The hook runs in the handler, so it can look at the exception; a com_error never reaches it.
  auto other = []() noexcept -> HRESULT {
    try {
      throw;
    } catch (const std::runtime_error&) {
      return E_ABORT;
    } catch (...) {
      return E_FAIL;
    }
  };
  auto badAlloc = []() -> HRESULT { throw std::bad_alloc(); };
  auto runtime = []() -> HRESULT { throw std::runtime_error("x"); };
  EXPECT_EQ(Guard<BadAlloc::Unexpected>(badAlloc), E_UNEXPECTED);
  EXPECT_EQ(Guard<BadAlloc::Unexpected>(badAlloc, other), E_FAIL);
  EXPECT_EQ(Guard(badAlloc, other), E_OUTOFMEMORY);
  EXPECT_EQ(Guard(runtime, other), E_ABORT);
  EXPECT_EQ(Guard<BadAlloc::Unexpected>([] { ThrowHr(NTE_BAD_DATA); }, other), NTE_BAD_DATA);
  EXPECT_EQ(Guard<BadAlloc::Unexpected>([] {}, other), S_OK);
}

TEST(Paths, ARelativeRootIsMadeAbsolute) {
  const char* saved = std::getenv("VL_ROOT");
  std::string keep = saved ? saved : "";
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string here = cwd;
  if (here == "/") here.clear();
  struct Case {
    const char* value;
    std::string root;
  } cases[] = {
      {"out/root", here + "/out/root"},
      {"./out/../x/", here + "/x"},
      {"/abs/root/", "/abs/root"},
      {"", ""},
  };
  for (const auto& c : cases) {
    setenv("VL_ROOT", c.value, 1);
    EXPECT_EQ(vl::paths::Root(), c.root) << c.value;
    EXPECT_EQ(vl::paths::StateDir(), c.root + "/var/lib/veltrane") << c.value;
  }
  if (saved)
    setenv("VL_ROOT", keep.c_str(), 1);
  else
    unsetenv("VL_ROOT");
}

TEST(Paths, ASharedFolderIsNeverSeenWithAnotherMode) {
  // Another user's process looks at the folder while it is made (under the usual umask):
  // one that found it with the umask's mode could not create its entry.
  char tmpl[] = "/tmp/vltest-shared.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string parent = tmpl, dir = parent + "/slots";
  const mode_t savedMask = umask(022);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, seen{0};
  std::thread watcher([&] {
    struct stat st{};
    while (!stop)
      if (lstat(dir.c_str(), &st) == 0) {
        ++seen;
        if ((st.st_mode & 07777) != 01777) ++wrong;
      }
  });
  for (int i = 0; i < 2000 && wrong == 0; ++i) {
    ASSERT_TRUE(vl::paths::MakeSharedDir(dir));
    ASSERT_TRUE(vl::paths::MakeSharedDir(dir));  // an existing one of the caller is taken
    ASSERT_EQ(rmdir(dir.c_str()), 0);
  }
  stop = true;
  watcher.join();
  umask(savedMask);
  EXPECT_EQ(wrong.load(), 0) << "seen " << seen.load() << " times";
  // Nothing is left beside it.
  EXPECT_TRUE(std::filesystem::is_empty(parent));
  std::filesystem::remove_all(parent);
}

TEST(Error, TextsKeepTheCodeBesideTheText) {
  struct Case {
    HRESULT hr;
    std::string text;
  } cases[] = {
      {E_ACCESSDENIED, "Access is denied. (0x80070005)"},
      {HRESULT_FROM_WIN32(ERROR_SERVICE_ALREADY_RUNNING), "An instance of the service is already running. (0x80070420)"},
      {HResultFromErrno(ENOSPC), "No space left on device. (0x800703F5)"},  // an errno-derived code: strerror
      {static_cast<HRESULT>(0x8123ABCDu), "0x8123ABCD"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.hr), c.text);
  EXPECT_EQ(ErrorMessage(static_cast<HRESULT>(0x8123ABCDu)), "");
}

// The policy cache file: its bytes both ways, the provider's load at construction and save
// at release, and a failed save that keeps the previous file.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "vlcommon/asn.h"
#include "vlplatform/paths.h"
#include "vlserverinfo/src/serverinfo.h"
#include "vlserverinfo/tests/support/policytest.h"
#include "vltest/root.h"

using namespace vltest;
using vlsi::StoredValue;
using vlsi::ValueMap;

namespace {

std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string HexOf(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[4];
  for (uint8_t c : b) {
    snprintf(buf, sizeof buf, "%02X ", c);
    s += buf;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

// The list with its digest appended.
std::vector<uint8_t> WithDigest(std::vector<uint8_t> list) {
  uint8_t md[16];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(list.data(), list.size(), md, &n, EVP_md5(), nullptr), 1);
  list.insert(list.end(), md, md + 16);
  return list;
}

std::vector<uint8_t> ListOf(const std::vector<uint8_t>& file) {
  return std::vector<uint8_t>(file.begin(), file.end() - 16);
}

std::string Describe(const StoredValue& v) {
  switch (v.type) {
    case VL_VALUE_STRING:
      return "s:" + vl::U8(v.str);
    case VL_VALUE_DWORD:
      return "d:" + std::to_string(v.num);
    case VL_VALUE_QWORD:
      return "q:" + std::to_string(v.num);
    case VL_VALUE_BLOB:
      return "b:" + std::to_string(v.blob.size());
    case VL_VALUE_ARRAY: {
      std::string s = "a:[";
      for (const auto& e : v.arr) s += Describe(e) + ",";
      return s + "]";
    }
    default:
      return "t" + std::to_string(v.type);
  }
}

std::string Describe(const ValueMap& m) {
  std::string s;
  for (const auto& [k, v] : m) s += vl::U8(k) + "=" + Describe(v) + ";";
  return s;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

StoredValue Array(std::vector<StoredValue> e) {
  StoredValue v;
  v.type = VL_VALUE_ARRAY;
  v.arr = std::move(e);
  return v;
}

}  // namespace

// Each map encodes to a list holding the given bytes, decodes back to itself and encodes
// again to the same file.
TEST(PolicyCacheFormat, EncodesAndDecodesByteExact) {
  StoredValue blob;
  blob.type = VL_VALUE_BLOB;
  blob.blob = {1, 2};
  StoredValue empty;
  StoredValue blobElem = blob;
  struct Row {
    ValueMap map;
    std::string fragment;  // the whole list when whole is set
    bool whole;
    std::string decoded;
  } rows[] = {
      {{{u"A", StoredValue::Dword(1)}}, "30 12 04 10 30 0E 1E 04 00 41 00 00 30 06 02 01 04 02 01 01", true, "A=d:1;"},
      {{{u"Q", StoredValue::Qword(0x8000000000000000ull)}}, "02 01 0A 02 09 00 80 00 00 00 00 00 00 00", false,
       "Q=q:9223372036854775808;"},
      {{{u"D", StoredValue::Dword(0xFFFFFFFFu)}}, "02 01 04 02 05 00 FF FF FF FF", false, "D=d:4294967295;"},
      {{{u"S", StoredValue::String(u"")}}, "02 01 02 1E 02 00 00", false, "S=s:;"},
      {{{u"L", Array({StoredValue::Qword(1), Array({StoredValue::Dword(2), blobElem}), empty})}},
       "30 03 02 01 00", false, "L=a:[q:1,a:[d:2,b:2,],t0,];"},
      // Binary and empty entries are left out of the file.
      {{{u"B", blob}, {u"E", empty}, {u"S", StoredValue::String(u"x")}}, "1E 04 00 78 00 00", false, "S=s:x;"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.decoded);
    std::vector<uint8_t> file = vlsi::EncodeCacheFile(r.map);
    ASSERT_GT(file.size(), 18u);
    EXPECT_EQ(file, WithDigest(ListOf(file)));
    std::string list = HexOf(ListOf(file));
    if (r.whole) {
      EXPECT_EQ(list, r.fragment);
      EXPECT_EQ(file.size(), 36u);
    } else {
      EXPECT_NE(list.find(r.fragment), std::string::npos) << list;
    }
    ValueMap back{{u"Old", StoredValue::Dword(9)}};
    ASSERT_EQ(vlsi::DecodeCacheFile(file, back), S_OK);
    EXPECT_EQ(Describe(back), r.decoded);
    EXPECT_EQ(vlsi::EncodeCacheFile(back), vlsi::EncodeCacheFile(r.map));
  }
  EXPECT_EQ(vlsi::EncodeCacheFile({{u"B", blob}}), WithDigest(Hex("30 00")));
}

TEST(PolicyCacheFormat, RejectsDamageAndKeepsTheFirstOfTwoNames) {
  const std::vector<uint8_t> good = vlsi::EncodeCacheFile({{u"A", StoredValue::Dword(1)}});
  ValueMap map{{u"Old", StoredValue::Dword(9)}};
  for (size_t i = 0; i < good.size(); ++i) {
    std::vector<uint8_t> bad = good;
    bad[i] ^= 0x01;
    ASSERT_EQ(vlsi::DecodeCacheFile(bad, map), NTE_BAD_SIGNATURE) << i;
  }
  EXPECT_EQ(vlsi::DecodeCacheFile(std::vector<uint8_t>(good.begin(), good.begin() + 16), map),
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(Describe(map), "Old=d:9;");

  EXPECT_EQ(vlsi::DecodeCacheFile(WithDigest(Hex("30 00")), map), S_OK);
  EXPECT_EQ(Describe(map), "");
  map = {{u"Old", StoredValue::Dword(9)}};
  EXPECT_EQ(vlsi::DecodeCacheFile(WithDigest(Hex("04 00")), map), S_OK);  // not a list
  EXPECT_EQ(Describe(map), "");

  // Two entries whose names differ only in case, and an item that is no entry.
  std::vector<uint8_t> first = ListOf(vlsi::EncodeCacheFile({{u"Name", StoredValue::Dword(1)}}));
  std::vector<uint8_t> second = ListOf(vlsi::EncodeCacheFile({{u"NAME", StoredValue::Dword(2)}}));
  CVLAsnSequence a, b, both;
  ASSERT_TRUE(a.Decode(first.data(), static_cast<DWORD>(first.size())));
  ASSERT_TRUE(b.Decode(second.data(), static_cast<DWORD>(second.size())));
  both.AddEncoded(a.Item(0)).AddBlob(2, "\x05\x00").AddEncoded(b.Item(0));
  CHeapBlob der;
  ASSERT_TRUE(both.Encode(der));
  EXPECT_EQ(vlsi::DecodeCacheFile(WithDigest(std::vector<uint8_t>(der.pbData, der.pbData + der.cbData)), map), S_OK);
  EXPECT_EQ(Describe(map), "Name=d:1;");
}

// Bad input stays bounded: an array claiming billions of elements, and deep nesting.
TEST(PolicyCacheFormat, BoundsHostileArrays) {
  auto entry = [](const std::vector<uint8_t>& valueEnc) {
    CVLAsnSequence e;
    e.AddString(u"X");
    CRYPTOAPI_BLOB v{static_cast<DWORD>(valueEnc.size()), const_cast<BYTE*>(valueEnc.data())};
    e.AddEncoded(v);
    CHeapBlob ed;
    EXPECT_TRUE(e.Encode(ed));
    CVLAsnSequence list;
    list.AddBlob(ed);
    CHeapBlob ld;
    EXPECT_TRUE(list.Encode(ld));
    return WithDigest(std::vector<uint8_t>(ld.pbData, ld.pbData + ld.cbData));
  };
  ValueMap map;
  EXPECT_EQ(vlsi::DecodeCacheFile(entry(Hex("30 09 02 01 0B 02 04 7F FF FF FF")), map), S_OK);
  EXPECT_EQ(Describe(map), "");
  EXPECT_EQ(vlsi::DecodeCacheFile(entry(Hex("30 06 02 01 0B 02 01 02")), map), S_OK);
  EXPECT_EQ(Describe(map), "X=a:[t0,t0,];");  // missing elements at the end are empty values

  StoredValue deep = StoredValue::Dword(1);
  for (int i = 0; i < 40; ++i) deep = Array({deep});
  EXPECT_EQ(vlsi::DecodeCacheFile(vlsi::EncodeCacheFile({{u"X", deep}}), map), S_OK);
  EXPECT_EQ(Describe(map), "");
}

// A save cut short by the file-size limit leaves the previous file as it was.
TEST(PolicyCacheSave, FailureKeepsThePreviousFile) {
  PrivateRoot root;
  ASSERT_TRUE(vl::paths::MakeDirs(vl::paths::StateDir(), 0755));
  const std::string path = vlsi::CacheFilePath();
  ASSERT_EQ(vlsi::SaveCacheFile({{u"A", StoredValue::Dword(1)}}, path), S_OK);
  const std::vector<uint8_t> before = ReadAll(path);
  ASSERT_EQ(before.size(), 36u);
  ValueMap big;
  for (int i = 0; i < 200; ++i) big.emplace(vl::W("Name" + std::to_string(i)), StoredValue::String(u"some text"));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{512, 512};
    setrlimit(RLIMIT_FSIZE, &lim);
    HRESULT hr = vlsi::SaveCacheFile(big, path);
    _exit(FAILED(hr) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail";
  EXPECT_EQ(ReadAll(path), before);

  EXPECT_EQ(vlsi::SaveCacheFile({}, path), S_FALSE);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(vlsi::SaveCacheFile({}, path), S_FALSE);
}

class PolicyCache : public PolicyTest {};

// The provider loads the file at construction and writes its map at release; a file that
// fails its digest is deleted, a short one or a link is left alone and loads nothing.
TEST_F(PolicyCache, ProviderLoadsAtStartAndSavesAtRelease) {
  const std::string path = vlsi::CacheFilePath();
  StopHost();  // the map was empty: no file
  EXPECT_NE(access(path.c_str(), F_OK), 0);

  const std::vector<uint8_t> file = vlsi::EncodeCacheFile(
      {{u"A", StoredValue::Dword(1)}, {u"L", Array({StoredValue::Qword(5)})}, {u"S", StoredValue::String(u"t")}});
  WriteAll(path, file);
  chmod(path.c_str(), 0600);
  StartHost();
  StopHost();  // no rebuild ran: the loaded entries go back unchanged
  EXPECT_EQ(ReadAll(path), file);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SetDword(Source::Of(Source::Gpo), u"StandaloneMode", 1);
  StartHost();
  EXPECT_EQ(Ask(info_.Get(), u"StandaloneMode").text, "d:1");  // the rebuild replaces the map
  StopHost();
  ValueMap saved;
  ASSERT_EQ(vlsi::DecodeCacheFile(ReadAll(path), saved), S_OK);
  EXPECT_EQ(Describe(saved), "StandaloneMode=d:1;");

  std::vector<uint8_t> bad = file;
  bad[5] ^= 1;
  WriteAll(path, bad);
  StartHost();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  StopHost();

  const std::vector<uint8_t> shortFile(file.begin(), file.begin() + 16);
  WriteAll(path, shortFile);
  StartHost();
  EXPECT_EQ(ReadAll(path), shortFile);
  StopHost();  // the map is empty: the file goes

  const std::string elsewhere = path + ".real";
  WriteAll(elsewhere, file);
  chmod(elsewhere.c_str(), 0600);
  ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
  StartHost();
  StopHost();  // nothing was loaded through the link, so nothing is saved
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(ReadAll(elsewhere), file);
}

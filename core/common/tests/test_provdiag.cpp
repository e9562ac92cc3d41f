// The hex dump and the module version of the diagnostic helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "trace_fixture.h"
#include "vlcommon/provdiag.h"

namespace {

class ProvDiagTest : public TraceFixture {};

TEST_F(ProvDiagTest, HexDumpWritesLinesOfSixteen) {
  TraceOn();
  Reload();
  BYTE bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = BYTE(0xF0 + i * 7);
  std::string line16;
  for (int i = 0; i < 16; ++i) line16 += vl::Format(" %02x", bytes[i]);
  std::string line16b;
  for (int i = 16; i < 32; ++i) line16b += vl::Format(" %02x", bytes[i]);
  const struct {
    size_t n;
    std::vector<std::string> texts;
  } cases[] = {
      {0, {}},
      {16, {">: ", "U:" + line16, "<:"}},
      {17, {">: ", "U:" + line16, "U:" + vl::Format(" %02x", bytes[16]), "<:"}},
      {32, {">: ", "U:" + line16, "U:" + line16b, "<:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    VLTraceNS::ReleaseOutputs();
    std::string name;
    ASSERT_TRUE(VLTraceNS::GetTraceFileName(name));
    unlink(name.c_str());
    {
      VL_TRACE_SCOPE("marker");
      TraceHexDump(c.n, bytes, 0);
    }
    std::vector<std::string> texts = Texts(ReadTrace());
    ASSERT_GE(texts.size(), 2u);
    ASSERT_EQ(texts.front(), ">:marker");
    texts.erase(texts.begin());
    texts.pop_back();
    EXPECT_EQ(texts, c.texts);
  }
}

TEST_F(ProvDiagTest, ModuleVersionFromTheResolvedFileName) {
  const std::string versioned = root->Sub("libx.so.1.2.3");
  const std::string link = root->Sub("libx.so.1");
  const std::string plain = root->Sub("libplain.so");
  for (const std::string& f : {versioned, plain}) close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(symlink(versioned.c_str(), link.c_str()), 0);

  DWORD fms = 7, fls = 7, pms = 7, pls = 7;
  ASSERT_TRUE(_getModuleVersion(vl::W(link).c_str(), &fms, &fls, &pms, &pls));
  EXPECT_EQ(fms, 0x00010002u);
  EXPECT_EQ(fls, 0x00030000u);
  EXPECT_EQ(pms, fms);
  EXPECT_EQ(pls, fls);
  EXPECT_TRUE(_getModuleVersion(vl::W(versioned).c_str()));  // outs are optional

  for (const std::string& f : {plain, root->Sub("missing.so.1"), root->Sub("libbad.so.1.x")}) {
    SCOPED_TRACE(f);
    if (f.find("bad") != std::string::npos) close(open(f.c_str(), O_CREAT | O_WRONLY, 0644));
    DWORD a = 7, b = 7, c = 7, d = 7;
    EXPECT_FALSE(_getModuleVersion(vl::W(f).c_str(), &a, &b, &c, &d));
    EXPECT_EQ(a + b + c + d, 28u);
  }
}

}  // namespace

// The control command lines of the simulated libraries: what a line splits into, the
// replies to malformed lines, numbers, and the reader a command addresses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vlstandin/commandargs.h"
#include "vlstandin/controlserver.h"

using namespace vl::standin;

namespace {

const char* const kEntries[] = {"open", "close"};

struct Case {
  const char* line;
  const char* error;  // empty: parsed
  const char* verb;
  CommandArgs args;
};

TEST(CommandArgs, LinesSplitIntoVerbAndArgumentsOrGetTheirError) {
  const std::string tooLong(ControlServer::kMaxLine + 1, 'a');
  const std::vector<Case> cases = {
      {"touch file=\"/a b/c.pgm\" count=3", "", "touch", {{"file", "/a b/c.pgm"}, {"count", "3"}}},
      {"  \tlift\t ", "", "lift", {}},
      {"attach guid= name=x=y", "", "attach", {{"guid", ""}, {"name", "x=y"}}},
      {"fail close", "", "fail", {{"entry", "close"}}},
      {"fail drv_open code=5", "", "fail", {{"entry", "open"}, {"code", "5"}}},
      {"history clear", "", "history", {{"clear", "1"}}},
      {"", "ERR empty command", "", {}},
      {"   ", "ERR empty command", "", {}},
      {"touch file=\"open", "ERR unterminated quote", "", {}},
      {"touch =1", "ERR empty argument name", "", {}},
      {"touch a=1 a=2", "ERR repeated argument", "", {}},
      {"touch now", "ERR unexpected word: now", "", {}},
      {"history all", "ERR unexpected word: all", "", {}},
      {"fail", "ERR fail wants one entry point", "", {}},
      {"fail open close", "ERR fail wants one entry point", "", {}},
      {"fail exit", "ERR unknown entry point", "", {}},
      {"fail drv_", "ERR unknown entry point", "", {}},
      {"touch a=\x01", "ERR control character in command", "", {}},
      {tooLong.c_str(), "ERR line too long", "", {}},
  };
  for (const Case& c : cases) {
    std::string verb;
    CommandArgs args;
    EXPECT_EQ(ParseCommand(c.line, kEntries, &verb, &args, "drv_"), c.error) << c.line;
    if (*c.error) continue;
    EXPECT_EQ(verb, c.verb) << c.line;
    EXPECT_EQ(args, c.args) << c.line;
  }
}

TEST(CommandArgs, NumbersTakeTheirBaseAndLimit) {
  uint64_t v = 0;
  EXPECT_TRUE(ParseUnsigned("0x1F", 16, 0xFF, &v));
  EXPECT_EQ(v, 0x1Fu);
  EXPECT_TRUE(ParseUnsigned("ff", 16, 0xFF, &v));
  EXPECT_EQ(v, 0xFFu);
  EXPECT_TRUE(ParseUnsigned("18446744073709551615", 10, UINT64_MAX, &v));
  EXPECT_EQ(v, UINT64_MAX);
  for (const char* bad : {"", "0x", "256", "-1", "1a", " 1", "184467440737095516150"})
    EXPECT_FALSE(ParseUnsigned(bad, bad[0] == '0' ? 16 : 10, 255, &v)) << bad;
  EXPECT_FALSE(ParseUnsigned("0x100", 16, 0xFF, &v));
}

TEST(CommandArgs, TakenArgumentsLeaveTheRestAsTheLeftoverReply) {
  CommandArgs args{{"a", "1"}, {"b", "2"}};
  std::string v;
  EXPECT_TRUE(TakeArg(args, "a", &v));
  EXPECT_EQ(v, "1");
  EXPECT_FALSE(TakeArg(args, "a", &v));
  EXPECT_EQ(LeftoverArg(args), "ERR unknown argument: b");
  EXPECT_TRUE(TakeArg(args, "b", &v));
  EXPECT_EQ(LeftoverArg(args), "");
}

struct Reader {
  bool attached;
  uint64_t id;
};

TEST(CommandArgs, ReaderSelectsAnAttachedReaderByNumberOrTheFirst) {
  const std::vector<std::shared_ptr<Reader>> readers = {std::make_shared<Reader>(Reader{false, 1}),
                                                        std::make_shared<Reader>(Reader{true, 2}),
                                                        std::make_shared<Reader>(Reader{true, 3})};
  std::string error;
  CommandArgs none;
  EXPECT_EQ(SelectReader(readers, none, &error), readers[1]);
  CommandArgs third{{"reader", "3"}, {"x", "1"}};
  EXPECT_EQ(SelectReader(readers, third, &error), readers[2]);
  EXPECT_EQ(third, (CommandArgs{{"x", "1"}}));  // reader= taken, the rest stays
  CommandArgs detached{{"reader", "1"}};
  EXPECT_EQ(SelectReader(readers, detached, &error), nullptr);
  EXPECT_EQ(error, "no such reader");
  CommandArgs bad{{"reader", "two"}};
  EXPECT_EQ(SelectReader(readers, bad, &error), nullptr);
  EXPECT_EQ(error, "bad reader number");
  const std::vector<std::shared_ptr<Reader>> empty;
  CommandArgs any;
  EXPECT_EQ(SelectReader(empty, any, &error), nullptr);
  EXPECT_EQ(error, "no such reader");
}

}  // namespace

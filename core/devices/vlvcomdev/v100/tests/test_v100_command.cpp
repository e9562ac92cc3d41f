/*
 * Checks the command layer against fixed byte vectors, its factory table, its reply parser and the
 * simulated reader. The golden requests show the packet layout the other tests rely on: two lead
 * bytes, the opcode in byte 2, a 16-bit argument in bytes 6 and 7, a little-endian length of the
 * payload in bytes 8 to 11, the payload, and two trailing bytes. Every table row is built, parsed
 * back, answered by the simulator and parsed again as a reply. Reply parsing is also fed malformed
 * packets, and each must fail with a reason that names the received size.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vlv100/command.h"
#include "vlv100sim/reader.h"

using namespace vl::v100;

namespace {

// Takes the command's own request buffer and copies it into Bytes. A build failure is recorded
// against the row's name, and the test goes on with whatever the call left in p and n.
Bytes Build(ICmd& cmd) {
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_TRUE(cmd.BuildRequest(&p, &n)) << cmd.row().name;
  return Bytes(p, p + n);
}

// Each int is narrowed to one byte, so the lists below are written as plain numbers.
Bytes Hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

}  // namespace

TEST(V100Command, GoldenRequests) {
  Atomic_Get_Config config;
  // Length 4 with the payload 0x80, 0, 0, 0 asks for a 128-byte record as a little-endian u32.
  EXPECT_EQ(Build(config), Hex({0x0D, 0x56, 0x49, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0x80, 0, 0, 0, 0, 0}));

  Atomic_Arm_Trigger arm;
  // Arm_Trigger has no payload, and its argument defaults to 1 in byte 6; SetArgument(4) changes
  // only that byte.
  EXPECT_EQ(Build(arm), Hex({0x0D, 0x56, 0x47, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  arm.SetArgument(4);
  EXPECT_EQ(Build(arm), Hex({0x0D, 0x56, 0x47, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));

  Atomic_Set_Cmd set;
  Bytes rec(64);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = uint8_t(0xA0 + i);
  set.SetPiece(false, 0, rec.data(), rec.size());
  // The payload is a 4-byte count (64) followed by the record, so the length is 68 and the whole
  // packet is 12 + 68 + 2 = 82 bytes.
  Bytes want = Hex({0x0D, 0x56, 0x4D, 0, 0, 0, 0, 0, 68, 0, 0, 0, 64, 0, 0, 0});
  want.insert(want.end(), rec.begin(), rec.end());
  want.insert(want.end(), {0, 0});
  EXPECT_EQ(Build(set), want);
  EXPECT_EQ(set.GetRequestSize(), 82u);

  Atomic_Set_Option opt;
  const uint8_t value[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  SetOption(opt, 0x1001, value, 4);
  // The option id 0x1001 goes into the argument field as little-endian bytes 0x01, 0x10, and the
  // payload holds the value's size 4 and then the value.
  EXPECT_EQ(Build(opt), Hex({0x0D, 0x56, 0x58, 0, 0, 0, 0x01, 0x10, 8, 0, 0, 0, 4, 0, 0, 0, 0xDE, 0xAD, 0xBE,
                             0xEF, 0, 0}));
}

TEST(V100Command, ErrorReplyCarriesItsCode) {
  // The error class is opcode 0xE0, and its code is read from the argument field, here 5.
  const Bytes pkt = Hex({0x0D, 0x56, 0xE0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0});
  auto reply = ParseReply(pkt.data(), pkt.size());
  auto* err = dynamic_cast<Atomic_Error*>(reply.get());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->GetErrorCode(), 5);
  const uint8_t* p;
  uint32_t n;
  // An error packet can only be received, so building it as a request fails and its request size
  // is 0.
  EXPECT_FALSE(err->BuildRequest(&p, &n));
  EXPECT_EQ(err->GetRequestSize(), 0u);
}

TEST(V100Command, FactoryKnowsExactlyTheTable) {
  // The factory must build every one of the table's 68 rows, with the opcode of that row. The
  // Atomic_ prefix splits the rows 52 to 16.
  EXPECT_EQ(Rows().size(), 68u);
  size_t atomic = 0, macro = 0;
  for (const Row& r : Rows()) {
    auto cmd = CreateCommand(r.opcode);
    ASSERT_NE(cmd, nullptr) << r.name;
    EXPECT_EQ(cmd->GetOpcode(), r.opcode);
    (std::strncmp(r.name, "Atomic_", 7) == 0 ? atomic : macro)++;
  }
  EXPECT_EQ(atomic, 52u);
  EXPECT_EQ(macro, 16u);
  // Opcodes outside the table give null, including 0x4B, which ParseFailures also uses as its
  // unknown opcode.
  for (uint32_t op : {0x00u, 0x4Bu, 0x8Au, 0x100u, 0xFFFFFFFFu}) EXPECT_EQ(CreateCommand(op), nullptr) << op;
  EXPECT_NE(dynamic_cast<Macro_ID_Enroll_User_Record*>(CreateCommand(0x76).get()), nullptr);
}

// Every row both ways: the request the controller builds parses on the reader's side, and
// the reader's reply parses back into the same class with the same pieces.
TEST(V100Command, EveryOpcodeRoundTripsAgainstTheSimulator) {
  vl::v100sim::Reader reader;
  for (const Row& r : Rows()) {
    SCOPED_TRACE(r.name);
    // The error row is skipped because it cannot be built as a request.
    if (r.opcode == Atomic_Error::kOpcode) continue;
    auto req = CreateCommand(r.opcode);
    // Fill the request the way the reader fills replies: well-formed pieces of each kind.
    for (size_t i = 0; i < r.request.count; ++i) {
      const Piece& p = r.request.pieces[i];
      // A Many piece gets one fixed, well-formed list of blocks.
      if (p.kind == PieceKind::Many) {
        const Bytes many = Hex({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9, 8, 7});
        req->SetPiece(false, i, many.data(), many.size());
      } else if (p.kind == PieceKind::Block && !p.size) {
        const Bytes b = Hex({1, 2, 3});
        req->SetPiece(false, i, b.data(), b.size());
      } else if (p.kind == PieceKind::ShortBlock) {
        req->SetPiece(false, i, "tag", 3);
      }
    }
    const Bytes request = Build(*req);
    // The built size must equal GetRequestSize. A fresh command of the same opcode must parse the
    // request and rebuild it byte for byte.
    ASSERT_EQ(request.size(), req->GetRequestSize());
    auto mirror = CreateCommand(r.opcode);
    ASSERT_TRUE(mirror->ParseRequest(request.data(), uint32_t(request.size()))) << mirror->error();
    EXPECT_EQ(Build(*mirror), request);

    auto answer = reader.Answer(request.data(), request.size());
    ASSERT_TRUE(answer);
    std::string why;
    auto reply = ParseReply(answer->data(), answer->size(), &why);
    ASSERT_NE(reply, nullptr) << why;
    EXPECT_EQ(reply->GetOpcode(), r.opcode);
    // Comparing addresses checks that the parsed reply points at this very table row, not at a
    // copy.
    EXPECT_EQ(&reply->row(), &r);
    // Replies of the commands the reader keeps state for carry that state instead.
    const bool stateful = r.opcode == 0x43 || r.opcode == 0x48 || r.opcode == 0x49 || r.opcode == 0x4A ||
                          r.opcode == 0x4C;
    // Stateless replies are compared piece by piece with what FillDefaultReply puts into a fresh
    // command.
    if (!stateful) {
      auto expect = CreateCommand(r.opcode);
      vl::v100sim::FillDefaultReply(*expect);
      for (size_t i = 0; i < r.reply.count; ++i) EXPECT_EQ(reply->Piece(true, i), expect->Piece(true, i)) << i;
    }
  }
}

TEST(V100Command, ControllerRepliesCarryTheReaderState) {
  vl::v100sim::Reader reader;
  reader.SetSerial(777);
  Atomic_Get_Config ask;
  const Bytes req = Build(ask);
  auto answer = reader.Answer(req.data(), req.size());
  ASSERT_TRUE(answer);
  // The reader's Get_Config reply for this request is 142 bytes long.
  ASSERT_EQ(answer->size(), 142u);
  auto reply = ParseReply(answer->data(), answer->size());
  ASSERT_NE(dynamic_cast<Atomic_Get_Config*>(reply.get()), nullptr);
  const Bytes& rec = reply->Piece(true, 0);
  // Bytes 4 and 5 of the record carry the serial set by SetSerial, read as little-endian.
  EXPECT_EQ(rec[4] | rec[5] << 8, 777);
  EXPECT_EQ(rec[30] | rec[31] << 8, 400);
  EXPECT_EQ(rec[32] | rec[33] << 8, 500);

  // fail maps an opcode to an error code, so the next Get_Config answer becomes an Atomic_Error
  // carrying 7.
  reader.EditFaults([](vl::v100sim::Faults& f) { f.fail[Atomic_Get_Config::kOpcode] = 7; });
  answer = reader.Answer(req.data(), req.size());
  // release() hands over ownership from the unique_ptr, so the delete below is the only one.
  auto* err = dynamic_cast<Atomic_Error*>(ParseReply(answer->data(), answer->size()).release());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->GetErrorCode(), 7);
  delete err;
}

TEST(V100Command, StatusMakesABarePacketOfTheOwnOpcode) {
  Atomic_Get_Cmd cmd;
  // BuildResponse returns false once a status is set, but it still hands out a bare packet: the
  // command's own opcode 0x4C, the status 9 in the argument field, and length 0.
  cmd.SetStatus(9);
  const uint8_t* p;
  uint32_t n;
  EXPECT_FALSE(cmd.BuildResponse(&p, &n));
  EXPECT_EQ(Bytes(p, p + n), Hex({0x0D, 0x56, 0x4C, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(V100Command, UserRecordValueAbove255IsNotSent) {
  Macro_Enroll_User enroll;
  Bytes rec(272, 0);
  // Bytes 12 and 13 hold a little-endian value; 0x00, 0x01 is 256, and the build refuses it. With
  // 255 the build succeeds.
  rec[12] = 0x00;
  rec[13] = 0x01;  // 256
  enroll.SetPiece(false, 0, rec.data(), rec.size());
  const uint8_t* p;
  uint32_t n;
  EXPECT_FALSE(enroll.BuildRequest(&p, &n));
  rec[13] = 0;
  rec[12] = 255;
  enroll.SetPiece(false, 0, rec.data(), rec.size());
  EXPECT_TRUE(enroll.BuildRequest(&p, &n));
}

TEST(V100Command, MatchExArgumentCountsItsBlocks) {
  Atomic_Match_Ex m;
  m.SetPiece(false, 0, "ab", 2);
  Bytes one = Build(m);
  // Byte 6 counts the blocks set so far: 1, then 2 once piece 1 is added.
  EXPECT_EQ(one[6], 1);
  m.SetPiece(false, 1, "cd", 2);
  Bytes two = Build(m);
  EXPECT_EQ(two[6], 2);
  Atomic_Match_Ex back;
  ASSERT_TRUE(back.ParseRequest(one.data(), uint32_t(one.size())));
  // Parsing the one-block request leaves piece 1 absent.
  EXPECT_FALSE(back.Has(false, 1));
}

// Replies that do not fit their class: each fails with the bytes received in the reason.
TEST(V100Command, ParseFailures) {
  // Makes the 12-byte header with the length in little-endian order. The cases append the payload
  // and the two trailing bytes themselves.
  const auto header = [](uint32_t op, uint32_t len) {
    return Bytes{0x0D, 0x56, uint8_t(op), 0, 0, 0, 0, 0, uint8_t(len), uint8_t(len >> 8), uint8_t(len >> 16),
                 uint8_t(len >> 24)};
  };
  const auto with = [](Bytes b, std::initializer_list<int> tail) {
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // The count 63 and the length 67 agree with each other, yet the record still has the wrong size;
  // cmd65 is the same case one byte too long.
  Bytes cmd63 = header(0x4C, 67);
  cmd63.insert(cmd63.end(), {63, 0, 0, 0});
  cmd63.resize(cmd63.size() + 63 + 2);
  Bytes cmd65 = header(0x4C, 69);
  cmd65.insert(cmd65.end(), {65, 0, 0, 0});
  cmd65.resize(cmd65.size() + 65 + 2);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* why;
  } cases[] = {
      {"13 bytes", Bytes(13, 0), "fewer than 14 bytes"},
      {"L beyond received", with(header(0x48, 8), {1, 2, 3, 4, 0, 0}), "beyond the received"},
      {"block count beyond L", with(header(0x45, 6), {9, 0, 0, 0, 1, 2, 0, 0}), "block beyond"},
      {"short block beyond L", with(header(0x8C, 4), {7, 0, 1, 2, 0, 0}), "short block beyond"},
      {"unknown opcode", with(header(0x4B, 0), {0, 0}), "opcode unknown"},
      {"all zero", Bytes(14, 0), "opcode unknown"},
      {"trailing bytes", with(header(0x48, 5), {1, 0, 0, 0, 9, 0, 0}), "trailing"},
      {"u32 beyond L", with(header(0x48, 2), {1, 0, 0, 0}), "beyond the payload"},
      {"Get_Cmd 63", cmd63, "wrong size"},
      {"Get_Cmd 65", cmd65, "wrong size"},
      {"serial above 4", with(header(0x55, 9), {5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0}), "capacity"},
      {"image past received", with(header(0x43, 12), {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 1, 2, 3, 4, 0, 0}), "block beyond"},
      {"tail count huge", [&] {
         // A payload of 44 bytes of 0xFF, so every count in it is huge.
         Bytes b = header(0x74, 44);
         b.resize(b.size() + 44 + 2, 0xFF);
         return b;
       }(), "records beyond"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(ParseReply(c.bytes.data(), c.bytes.size(), &why), nullptr) << c.name;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    // Every reason must also contain the received size, for example "14 bytes received" for the
    // all-zero case.
    EXPECT_NE(why.find(std::to_string(c.bytes.size()) + " bytes received"), std::string::npos) << c.name << ": " << why;
  }
  // The marker is not checked; bytes after the packet (serial padding) are ignored.
  Bytes odd = with(header(0x48, 4), {1, 0, 0, 0, 0, 0, 0x1A, 0, 0});
  // Byte 0 is no longer 0x0D, and the packet still parses. received_marker reads bytes 0 and 1
  // little-endian: 0x12 low, 0x56 high, giving 0x5612.
  odd[0] = 0x12;
  auto ok = ParseReply(odd.data(), odd.size());
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->GetU32(true, 0), 1u);
  EXPECT_EQ(ok->received_marker(), 0x5612);
}

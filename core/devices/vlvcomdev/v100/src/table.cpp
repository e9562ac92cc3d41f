// The payload layouts of every opcode, in wire order.
#include "vlv100/command.h"

namespace vl::v100 {
namespace {

using K = PieceKind;
// Piece makers. u32 sets only the kind and a default value, and block sets an exact size and a
// maximum. record sets a size n, when copies a piece with its when mask set, and optional_block is
// a block with optional set.
constexpr Piece u32(uint32_t dflt = 0) { return {K::U32, 0, 0, 0, dflt}; }
// block(64) fixes the size, as in kCmd64; block(0, 4) sets only the maximum, as in kBlock4.
constexpr Piece block(uint32_t exact = 0, uint32_t max = 0) { return {K::Block, exact, max}; }
constexpr Piece record(uint32_t n) { return {K::Record, n}; }
// The mask goes on a copy. kGetUserAsk puts a 272-byte record under mask 0x1 and a 32-bit value
// under 0x2, and kSpoof has one block under 0x6.
constexpr Piece when(Piece p, uint32_t mask) { p.when = mask; return p; }
// Used only as kMatchEx's second block.
constexpr Piece optional_block() { Piece p = block(); p.optional = true; return p; }

// L(name, ...) defines one constexpr Piece array from its arguments. Pieces that are braced Piece
// literals sit in extra parentheses so their commas stay inside one argument. The macro is
// undefined after the last layout.
#define L(name, ...) constexpr Piece name[] = {__VA_ARGS__};
// Each array lists its pieces in wire order. Layouts shared by several opcodes, such as kU32 or
// kRec28, are defined once and referenced by many rows.
L(kTwoBlocks, block(), block())
L(kU32, u32())
L(kU32Block, u32(), block())
L(kBlock, block())
L(kBlock4, block(0, 4))
L(kVidStream, u32(4), u32())
L(kConfigAsk, u32(128))
L(kConfig, record(128))
L(kStatus, u32(32), record(32))
L(kCmd64, block(64))
L(kMatchEx, block(), optional_block())
L(kSpoof, when(block(), 0x6))
L(kByte, record(1))
L(kFir, u32(255), u32())
L(kRec32, record(32))
L(kRec44, record(44))
L(kUserRecord, record(44), (Piece{K::Tail, 2048, 0, 40}))
L(kIdentify378, block(0, 2048))
L(kRec28, record(28))
L(kRec68, record(68))
L(kSystemMetrics, (Piece{K::ArgRecords, 28}))
L(kRec20, record(20))
L(kRec272, record(272))
L(kRec16, record(16))
L(kShort, (Piece{K::ShortBlock}))
L(kGetUserAsk, when(record(272), 0x1), when(u32(), 0x2))
L(kUserWithData, record(272), (Piece{K::Tail, 1, 0, 8}))
L(kRest, (Piece{K::Rest}))
L(kRec44Block, record(44), block())
L(kFirmware, block(0, 0xA00000))
L(kMany, (Piece{K::Many}))
L(kFileDelete, block(0, 64), u32())
L(kTwoU32, u32(), u32())
#undef L

template <size_t N>
constexpr Layout of(const Piece (&p)[N]) { return {p, N}; }
// An empty Layout for a row's layout column that carries nothing, such as both columns of
// Atomic_Reset.
constexpr Layout none{};

}  // namespace

// Tail and ArgRecords pieces: `size` is the bytes per count; Tail reads the count at `offset`.
const std::vector<Row>& Rows() {
  // Built once on first call; C++ runs a function-local static's initializer once even when first
  // callers run at the same time.
  static const std::vector<Row> rows = [] {
    // Each row holds an opcode, a name, a first and a second layout, a signed value and a flags
    // word. The signed value is -1 in every row except 0x47 (1) and 0x61 (0xFFFF). The flags are 0
    // except for kNoStatusReply, kArgumentCountsBlocks or kUserRecordLimit. Opcodes are listed in
    // ascending order and each appears once.
    std::vector<Row> r = {
        {0x04, "Macro_Match", of(kTwoBlocks), of(kU32), -1, 0},
        {0x06, "Macro_Vid_Stream", of(kVidStream), none, -1, 0},
        {0x41, "Atomic_Get_Image", of(kU32), of(kU32Block), -1, 0},
        {0x42, "Atomic_Set_Image", of(kBlock), none, -1, 0},
        {0x43, "Atomic_Get_Composite_Image", none, of(kU32Block), -1, 0},
        {0x44, "Atomic_Set_Composite_Image", of(kBlock), none, -1, 0},
        {0x45, "Atomic_Get_Template", none, of(kBlock), -1, 0},
        {0x46, "Atomic_Set_Template", of(kBlock), none, -1, 0},
        {0x47, "Atomic_Arm_Trigger", none, none, 1, kNoStatusReply},
        {0x48, "Atomic_Get_Acq_Status", none, of(kU32), -1, 0},
        {0x49, "Atomic_Get_Config", of(kConfigAsk), of(kConfig), -1, kNoStatusReply},
        {0x4A, "Atomic_Get_Status", none, of(kStatus), -1, 0},
        {0x4C, "Atomic_Get_Cmd", none, of(kCmd64), -1, 0},
        {0x4D, "Atomic_Set_Cmd", of(kCmd64), none, -1, 0},
        {0x4F, "Atomic_Set_Record", of(kU32Block), none, -1, 0},
        {0x52, "Atomic_Write_Flash", of(kBlock4), none, -1, 0},
        {0x54, "Atomic_Set_LED", of(kBlock4), none, -1, 0},
        {0x55, "Atomic_Get_Serial", none, of(kBlock4), -1, 0},
        {0x56, "Atomic_Config_Comport", of(kBlock4), none, -1, 0},
        {0x58, "Atomic_Set_Option", of(kBlock), none, -1, 0},
        {0x59, "Atomic_Truncate_378", of(kU32Block), of(kBlock), -1, 0},
        {0x5A, "Atomic_ID_Get_Template", of(kU32), of(kBlock), -1, 0},
        {0x5B, "Atomic_ID_Get_Image", of(kU32), of(kBlock), -1, 0},
        {0x5C, "Atomic_ID_Get_Spoof_Score", of(kU32), of(kU32), -1, 0},
        {0x60, "Atomic_Match_Ex", of(kMatchEx), of(kTwoU32), -1, kArgumentCountsBlocks},
        {0x61, "Atomic_Spoof_Get_Template", of(kSpoof), of(kBlock), 0xFFFF, 0},
        {0x62, "Atomic_Set_GPIO", of(kByte), none, -1, 0},
        {0x63, "Atomic_Get_GPIO", none, of(kByte), -1, 0},
        {0x64, "Atomic_Cancel_Operation", none, none, -1, 0},
        {0x65, "Atomic_Get_FIR_Image", of(kFir), of(kBlock), -1, 0},
        {0x70, "Macro_ID_Create_DB", of(kRec32), none, -1, 0},
        {0x71, "Macro_ID_Set_Working_DB", of(kU32), none, -1, 0},
        {0x73, "Macro_ID_Verify_User_Record", of(kRec44), none, -1, 0},
        {0x74, "Atomic_ID_Get_User_Record", of(kRec44), of(kUserRecord), -1, 0},
        {0x75, "Atomic_ID_Set_User_Record", of(kUserRecord), none, -1, 0},
        {0x76, "Macro_ID_Enroll_User_Record", of(kRec44), none, -1, 0},
        {0x77, "Macro_ID_Identify_378", of(kIdentify378), none, -1, 0},
        {0x78, "Macro_ID_Delete_DB", of(kU32), none, -1, 0},
        {0x79, "Macro_ID_Identify", none, none, -1, 0},
        {0x7A, "Atomic_ID_Get_DB_Metrics", of(kRec28), of(kRec28), -1, 0},
        {0x7B, "Atomic_ID_Get_Result", none, of(kRec68), -1, 0},
        {0x7C, "Atomic_ID_Delete_User_Record", of(kRec44), none, -1, 0},
        {0x7D, "Atomic_ID_Get_System_Metrics", none, of(kSystemMetrics), -1, 0},
        {0x7E, "Atomic_ID_Get_Parameters", none, of(kRec20), -1, 0},
        {0x7F, "Atomic_ID_Set_Parameters", of(kRec20), none, -1, 0},
        {0x80, "Atomic_Set_Verification_Rules", of(kRec28), none, -1, 0},
        {0x81, "Atomic_Get_Verification_Rules", none, of(kRec28), -1, 0},
        {0x82, "Macro_Enroll_User", of(kRec272), none, -1, kUserRecordLimit},
        {0x83, "Macro_Verify_User", of(kRec272), none, -1, kUserRecordLimit},
        {0x84, "Atomic_Delete_User", none, none, -1, 0},
        {0x85, "Atomic_Get_DB_Metrics", none, of(kRec16), -1, 0},
        {0x86, "Atomic_Format_DB", none, none, -1, 0},
        {0x87, "Atomic_Set_Tag", of(kShort), none, -1, 0},
        {0x88, "Atomic_Get_User", of(kGetUserAsk), of(kUserWithData), -1, 0},
        {0x89, "Atomic_Add_User", of(kUserWithData), none, -1, 0},
        {0x8B, "Atomic_Get_OP_Status", none, of(kRec16), -1, 0},
        {0x8C, "Atomic_Get_Tag", none, of(kShort), -1, 0},
        {0x9A, "Macro_Verify_378", of(kBlock), of(kRest), -1, 0},
        {0xA0, "Macro_ID_Verify_378", of(kRec44Block), none, -1, 0},
        {0xA1, "Macro_Save_Last_Capture", none, none, -1, 0},
        {0xA2, "Macro_Update_Firmware", of(kFirmware), none, -1, 0},
        {0xA3, "Atomic_ID_Get_User_Record_Header", none, of(kRec44), -1, 0},
        {0xA4, "Macro_ID_Verify_Many", of(kMany), none, -1, 0},
        {0xA9, "Atomic_Barcode_Get_Details", none, of(kBlock), -1, kNoStatusReply},
        {0xB5, "Atomic_File_Delete", of(kFileDelete), none, -1, 0},
        {0xC2, "Atomic_Reset", none, none, -1, 0},
        {0xE0, "Atomic_Error", none, none, -1, 0},
        {0xFC, "Atomic_Clear", none, none, -1, 0},
    };
    return r;
  }();
  // The reference stays valid for the whole program, so FindRow can hand out pointers into it.
  return rows;
}

// Each opcode is listed once, so the first match is the only match. An opcode not listed, such as
// 0x05 or 0x4B, gives null, which the caller must handle.
const Row* FindRow(uint32_t opcode) {
  for (const Row& r : Rows())
    if (r.opcode == opcode) return &r;
  return nullptr;
}

}  // namespace vl::v100

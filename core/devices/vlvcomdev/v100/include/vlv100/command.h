// V100 packets and the command family: one class per opcode, all driven by one table of
// payload layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vl::v100 {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMarker = 0x560D;
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kPacketOverhead = 14;  // header and the two trailer bytes

// How one payload piece is laid out on the wire.
enum class PieceKind : uint8_t {
  U32,         // 4 bytes, little-endian
  Block,       // u32 count N, N bytes
  ShortBlock,  // u16 count N, N bytes
  Record,      // a fixed number of bytes
  Tail,        // unit × (u32 at `offset` of the piece before it) bytes
  ArgRecords,  // unit × argument bytes
  Many,        // u32 count C, C u32 sizes, the C blocks back to back (kept as wire bytes)
  Rest,        // whatever is left, not read
};

struct Piece {
  PieceKind kind;
  uint32_t size = 0;     // Record: its size; Block: exact size when nonzero
  uint32_t max = 0;      // Block/ShortBlock: largest count accepted (0: any)
  uint32_t offset = 0;   // Tail: offset of the count in the piece before
  uint32_t dflt = 0;     // U32: value when not set
  uint32_t when = ~0u;   // present only when the argument is below 32 and its bit is set
  bool optional = false; // Block: present only when bytes are left (and when set, on building)
};

struct Layout {
  const Piece* pieces = nullptr;
  size_t count = 0;
};

struct Row {
  uint32_t opcode;
  const char* name;
  Layout request;
  Layout reply;
  int default_argument;  // -1: none
  unsigned flags;
};

// Row flags.
constexpr unsigned kNoStatusReply = 1;     // BuildResponse answers even with a status set
constexpr unsigned kUserRecordLimit = 2;   // u32 at offset 12 of the record must be <= 255
constexpr unsigned kArgumentCountsBlocks = 4;  // argument := number of blocks present

const Row* FindRow(uint32_t opcode);
const std::vector<Row>& Rows();

// The base of every command; the operations follow the wire roles of both sides.
class ICmd {
 public:
  virtual ~ICmd();
  virtual bool BuildRequest(const uint8_t** out, uint32_t* size);
  virtual bool ParseRequest(const uint8_t* data, uint32_t size);
  virtual bool BuildResponse(const uint8_t** out, uint32_t* size);
  virtual bool ParseResponse(const uint8_t* data, uint32_t size);
  virtual uint32_t GetRequestSize() const { return request_size_; }
  virtual uint32_t GetResponseSize() const { return response_size_; }
  virtual void SetStatus(uint32_t code) { status_ = code; }
  virtual uint32_t GetStatus() const { return status_; }
  virtual void SetArgument(uint16_t a) { argument_ = a; argument_set_ = true; }
  virtual void GetArgument(uint16_t* a) const { *a = argument_; }
  virtual uint32_t GetOpcode() const { return opcode_; }
  virtual uint8_t* WriteRequestHeader(uint32_t payload_length);
  virtual const uint8_t* ReadRequestHeader(const uint8_t* data, uint16_t* marker, uint16_t* argument,
                                           uint32_t* length);
  virtual uint8_t* WriteResponseHeader(uint32_t payload_length);
  virtual const uint8_t* ReadResponseHeader(const uint8_t* data, uint16_t* marker, uint16_t* argument,
                                            uint32_t* length);
  virtual void Hook() {}
  virtual bool BuildStatusResponse(const uint8_t** out, uint32_t* size);
  virtual uint8_t* PutBytes(uint8_t* dst, const void* src, size_t n);
  virtual const uint8_t* GetBytes(void* dst, const uint8_t* src, size_t n);

  // Payload pieces, by their index in the row (request or reply side).
  const Row& row() const { return *row_; }
  void SetU32(bool reply, size_t piece, uint32_t v);
  uint32_t GetU32(bool reply, size_t piece) const;
  void SetPiece(bool reply, size_t piece, const void* data, size_t n);
  const Bytes& Piece(bool reply, size_t piece) const;
  bool Has(bool reply, size_t piece) const;
  uint16_t received_marker() const { return received_marker_; }
  uint32_t received_length() const { return received_length_; }
  // Why the last parse or build failed.
  const std::string& error() const { return error_; }

 protected:
  explicit ICmd(const Row& row);

 private:
  bool Build(bool reply, std::unique_ptr<uint8_t[]>& buf, uint32_t& size);
  bool Parse(bool reply, const uint8_t* data, uint32_t size);
  uint8_t* WriteHeader(std::unique_ptr<uint8_t[]>& buf, uint32_t& size, uint32_t payload_length);
  const uint8_t* ReadHeader(const uint8_t* data, uint16_t* marker, uint16_t* argument, uint32_t* length);
  uint16_t EffectiveArgument(bool reply) const;

  const Row* row_;
  uint32_t opcode_;
  std::unique_ptr<uint8_t[]> request_;
  uint32_t request_size_ = 0;
  std::unique_ptr<uint8_t[]> response_;
  uint32_t response_size_ = 0;
  uint16_t argument_ = 0;
  bool argument_set_ = false;
  uint16_t received_marker_ = 0;
  uint32_t received_length_ = 0;
  uint32_t status_ = 0;
  std::vector<Bytes> pieces_[2];
  std::vector<bool> present_[2];
  std::string error_;
};

#define VL_V100_COMMANDS(X)                                                                        \
  X(0x04, Macro_Match) X(0x06, Macro_Vid_Stream) X(0x41, Atomic_Get_Image) X(0x42, Atomic_Set_Image) \
  X(0x43, Atomic_Get_Composite_Image) X(0x44, Atomic_Set_Composite_Image) X(0x45, Atomic_Get_Template) \
  X(0x46, Atomic_Set_Template) X(0x47, Atomic_Arm_Trigger) X(0x48, Atomic_Get_Acq_Status)           \
  X(0x49, Atomic_Get_Config) X(0x4A, Atomic_Get_Status) X(0x4C, Atomic_Get_Cmd) X(0x4D, Atomic_Set_Cmd) \
  X(0x4F, Atomic_Set_Record) X(0x52, Atomic_Write_Flash) X(0x54, Atomic_Set_LED) X(0x55, Atomic_Get_Serial) \
  X(0x56, Atomic_Config_Comport) X(0x58, Atomic_Set_Option) X(0x59, Atomic_Truncate_378)            \
  X(0x5A, Atomic_ID_Get_Template) X(0x5B, Atomic_ID_Get_Image) X(0x5C, Atomic_ID_Get_Spoof_Score)   \
  X(0x60, Atomic_Match_Ex) X(0x61, Atomic_Spoof_Get_Template) X(0x62, Atomic_Set_GPIO)              \
  X(0x63, Atomic_Get_GPIO) X(0x64, Atomic_Cancel_Operation) X(0x65, Atomic_Get_FIR_Image)           \
  X(0x70, Macro_ID_Create_DB) X(0x71, Macro_ID_Set_Working_DB) X(0x73, Macro_ID_Verify_User_Record) \
  X(0x74, Atomic_ID_Get_User_Record) X(0x75, Atomic_ID_Set_User_Record) X(0x77, Macro_ID_Identify_378) \
  X(0x78, Macro_ID_Delete_DB) X(0x79, Macro_ID_Identify) X(0x7A, Atomic_ID_Get_DB_Metrics)          \
  X(0x7B, Atomic_ID_Get_Result) X(0x7C, Atomic_ID_Delete_User_Record) X(0x7D, Atomic_ID_Get_System_Metrics) \
  X(0x7E, Atomic_ID_Get_Parameters) X(0x7F, Atomic_ID_Set_Parameters) X(0x80, Atomic_Set_Verification_Rules) \
  X(0x81, Atomic_Get_Verification_Rules) X(0x82, Macro_Enroll_User) X(0x83, Macro_Verify_User)     \
  X(0x84, Atomic_Delete_User) X(0x85, Atomic_Get_DB_Metrics) X(0x86, Atomic_Format_DB)              \
  X(0x87, Atomic_Set_Tag) X(0x88, Atomic_Get_User) X(0x89, Atomic_Add_User) X(0x8B, Atomic_Get_OP_Status) \
  X(0x8C, Atomic_Get_Tag) X(0x9A, Macro_Verify_378) X(0xA0, Macro_ID_Verify_378)                    \
  X(0xA1, Macro_Save_Last_Capture) X(0xA2, Macro_Update_Firmware) X(0xA3, Atomic_ID_Get_User_Record_Header) \
  X(0xA4, Macro_ID_Verify_Many) X(0xA9, Atomic_Barcode_Get_Details) X(0xB5, Atomic_File_Delete)     \
  X(0xC2, Atomic_Reset) X(0xFC, Atomic_Clear)

#define VL_V100_CLASS(op, cls)                                      \
  class cls : public ICmd {                                         \
   public:                                                          \
    static constexpr uint32_t kOpcode = op;                         \
    cls();                                                          \
  };
VL_V100_COMMANDS(VL_V100_CLASS)
#undef VL_V100_CLASS


// The reader refused a command; its error code is the header argument.
class Atomic_Error : public ICmd {
 public:
  static constexpr uint32_t kOpcode = 0xE0;
  Atomic_Error();
  bool BuildRequest(const uint8_t** out, uint32_t* size) override;
  uint32_t GetRequestSize() const override { return 0; }
  virtual void SetErrorCode(uint16_t code) { SetArgument(code); }
  virtual uint16_t GetErrorCode() const {
    uint16_t a;
    GetArgument(&a);
    return a;
  }
};

class Macro_ID_Enroll_User_Record : public ICmd {
 public:
  static constexpr uint32_t kOpcode = 0x76;
  static constexpr size_t kRecordSize = 44;
  Macro_ID_Enroll_User_Record();
  virtual void SetUserRecord(const uint8_t record[kRecordSize]) { SetPiece(false, 0, record, kRecordSize); }
  virtual const uint8_t* GetUserRecord() const { return Piece(false, 0).data(); }
};

// The option id goes into the argument, an owned copy of the data into the option block.
void SetOption(ICmd& set_option, uint16_t id, const void* data, size_t n);

// A new object of the class the table gives for the opcode; nothing for any other opcode.
std::unique_ptr<ICmd> CreateCommand(uint32_t opcode);

// A received reply turned into the object of its opcode's class; nothing (and the reason
// in *error) when the opcode is unknown or the packet does not fit its class.
std::unique_ptr<ICmd> ParseReply(const uint8_t* data, size_t size, std::string* error = nullptr);

}  // namespace vl::v100

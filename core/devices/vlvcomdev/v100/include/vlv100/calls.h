// The V100 calls of the reader adapter: open and close a reader, one call per command.
// Results: 0; 128 no transport could be opened; 139 no usable reply (nothing sent, the
// exchange failed, the reply did not parse or is of an unrelated class); 162..165 the
// device handler could not describe the reader; any other: the reader's error code.
//
// The open-reader table's CMDHdlMutex is a process-local lock: the table is the process's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vlv100/command.h"
#include "vlv100/serial.h"

namespace vl::v100 {

constexpr int kNoTransport = 128;  // 0x80
constexpr int kNoReply = 139;      // 0x8B
constexpr size_t kReplyBuffer = 0x100000;

// Creates and executes the commands of one reader; it keeps no state.
class CommandExecutive {
 public:
  std::unique_ptr<ICmd> CreateCommand(uint32_t opcode) const { return vl::v100::CreateCommand(opcode); }
  // Sends the command (always destroyed) and returns the reply object, or nothing.
  std::unique_ptr<ICmd> Execute(V100DeviceHandle* handle, std::unique_ptr<ICmd> command) const;
};

// Rows of the open-reader table (tests look at it).
size_t OpenReaderCount();

// Sensor type from the configuration's vendor id, product id and model variant.
uint32_t SensorType(uint16_t vendor, uint16_t product, uint16_t variant);

int V100_Open(V100DeviceHandle* handle);
int V100_Close(V100DeviceHandle* handle);
int V100_Arm_Trigger(V100DeviceHandle* handle, uint32_t trigger);
int V100_Get_Acq_Status(V100DeviceHandle* handle, uint32_t* status);
int V100_Get_Config(V100DeviceHandle* handle, uint8_t record[128]);
int V100_Get_Sensor_Type(V100DeviceHandle* handle, uint32_t* type);
int V100_Get_Cmd(V100DeviceHandle* handle, uint8_t record[64]);
int V100_Set_Cmd(V100DeviceHandle* handle, const uint8_t record[64]);
int V100_Set_Option(V100DeviceHandle* handle, uint16_t option, const void* data, size_t size);
int V100_Get_Composite_Image(V100DeviceHandle* handle, uint8_t* image, size_t capacity, uint32_t* value,
                             uint32_t* size);
int V100_Get_DB_Metrics(V100DeviceHandle* handle, uint8_t record[16]);
int V100_Get_Status(V100DeviceHandle* handle, uint8_t record[32]);

}  // namespace vl::v100

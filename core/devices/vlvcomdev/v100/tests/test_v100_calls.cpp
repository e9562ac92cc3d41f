// The call layer: results and copy-out against a simulated reader, the choice of transport
// when a reader is opened, and the open-reader table.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstring>

#include "usbbed.h"
#include "vlv100/calls.h"
#include "vlv100/service.h"
#include "vlv100/transport.h"
#include "vlv100sim/reader.h"
#include "vltest/root.h"

using namespace vl::v100;

namespace {

// A transport straight into a simulated reader; it keeps the request sizes it carried.
class ReaderTransport : public ITransport {
 public:
  // Holds a reference, so the reader must outlive the transport. In the Calls fixture reader_ is
  // declared before transport_ and is built first.
  explicit ReaderTransport(vl::v100sim::Reader& r) : reader_(r) {}
  // Open and Close do nothing. The fixture puts this transport on the handle directly, without
  // V100_Open.
  int Open(V100DeviceHandle*) override { return 0; }
  int Close(V100DeviceHandle*) override { return 0; }
  // The size is recorded before answering, so even a refused exchange is counted in sizes.
  bool Transact(V100DeviceHandle*, const uint8_t* request, uint32_t size, uint8_t* reply,
                uint32_t* reply_size) override {
    sizes.push_back(size);
    auto r = reader_.Answer(request, size);
    // Fails when the simulator gives no answer or when the answer is larger than the caller's
    // capacity. reply and *reply_size are then left as they were.
    if (!r || r->size() > *reply_size) return false;
    std::memcpy(reply, r->data(), r->size());
    *reply_size = uint32_t(r->size());
    return true;
  }
  // No name: the length is set to 0 and the call fails.
  bool GetName(char*, uint32_t* length) override {
    *length = 0;
    return false;
  }
  // One entry per Transact call, in the order of the calls.
  std::vector<uint32_t> sizes;

 private:
  vl::v100sim::Reader& reader_;
};

class Calls : public ::testing::Test {
 protected:
  // Each test gets a fresh reader, transport and handle, and only the transport pointer is set
  // here.
  void SetUp() override { h_.transport = &transport_; }
  vl::v100sim::Reader reader_;
  ReaderTransport transport_{reader_};
  V100DeviceHandle h_;
};

TEST_F(Calls, GettersHandOutTheirRecords) {
  uint8_t config[128] = {};
  ASSERT_EQ(V100_Get_Config(&h_, config), 0);
  // The first two config bytes, read little-endian, must give 0x1FAE.
  EXPECT_EQ(config[0] | config[1] << 8, 0x1FAE);
  uint8_t cmd[64] = {};
  ASSERT_EQ(V100_Get_Cmd(&h_, cmd), 0);
  EXPECT_EQ(cmd[63], 63);
  uint8_t changed[64];
  std::memset(changed, 0xC3, sizeof changed);
  // The reader keeps the record set by Set_Cmd, so the next Get_Cmd returns all 0xC3.
  ASSERT_EQ(V100_Set_Cmd(&h_, changed), 0);
  ASSERT_EQ(V100_Get_Cmd(&h_, cmd), 0);
  EXPECT_EQ(std::memcmp(cmd, changed, 64), 0);
  uint8_t status[32], metrics[16];
  EXPECT_EQ(V100_Get_Status(&h_, status), 0);
  EXPECT_EQ(V100_Get_DB_Metrics(&h_, metrics), 0);
  // acq starts at 7, and value and size below at 9 and 0, so a call that writes nothing shows up
  // in the checks.
  uint32_t acq = 7;
  EXPECT_EQ(V100_Arm_Trigger(&h_, 1), 0);
  EXPECT_EQ(V100_Get_Acq_Status(&h_, &acq), 0);
  EXPECT_EQ(acq, 1u);  // armed, no finger

  // Touch gives the reader a 400 × 500 image of 0x21. The last byte of that image shows that all
  // of it was copied.
  reader_.Touch(std::vector<uint8_t>(400 * 500, 0x21));
  std::vector<uint8_t> image(400 * 500);
  uint32_t value = 9, size = 0;
  ASSERT_EQ(V100_Get_Composite_Image(&h_, image.data(), image.size(), &value, &size), 0);
  EXPECT_EQ(size, 400u * 500);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(image.back(), 0x21);
  // A block larger than the caller's buffer is not copied.
  std::vector<uint8_t> small(1000, 0);
  size = 0;
  // 1000 bytes is far below 200,000, so the result is kNoReply.
  EXPECT_EQ(V100_Get_Composite_Image(&h_, small.data(), small.size(), &value, &size), kNoReply);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(small[0], 0);
}

TEST_F(Calls, AReaderErrorIsTheResultAndNothingIsCopied) {
  // Opcode 0x49 is the Get_Config request. Get_Sensor_Type fails with the same code 42 (0x2A), so
  // it goes through that opcode too, and the fault lasts for more than one call.
  ASSERT_EQ(reader_.Execute("fail 0x49 code=0x2A"), "OK");
  uint8_t config[128];
  std::memset(config, 0xEE, sizeof config);
  EXPECT_EQ(V100_Get_Config(&h_, config), 42);
  EXPECT_EQ(config[0], 0xEE);
  EXPECT_EQ(config[127], 0xEE);
  uint32_t type = 99;
  EXPECT_EQ(V100_Get_Sensor_Type(&h_, &type), 42);
  ASSERT_EQ(reader_.Execute("fail 0x58 code=0xFFFE"), "OK");
  const uint32_t zero = 0;
  // Opcode 0x58 is Set_Option. 0xFFFE read as a signed 16-bit value is -2.
  EXPECT_EQ(V100_Set_Option(&h_, 0x1001, &zero, 4), -2);  // the 16-bit code, signed
}

TEST_F(Calls, AReplyOfAnotherClassGives139) {
  const uint8_t record[64] = {};
  const uint32_t zero = 0;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"Arm_Trigger", [&] { return V100_Arm_Trigger(&h_, 1); }},
      {"Set_Cmd", [&] { return V100_Set_Cmd(&h_, record); }},
      {"Set_Option", [&] { return V100_Set_Option(&h_, 0x1001, &zero, 4); }},
      {"Get_Acq_Status", [&] { uint32_t s; return V100_Get_Acq_Status(&h_, &s); }},
      {"Get_Config", [&] { uint8_t c[128]; return V100_Get_Config(&h_, c); }},
  };
  for (const auto& [name, call] : calls) {
    // wrong-class spoils only the next reply: the first call gets kNoReply and the second
    // succeeds.
    ASSERT_EQ(reader_.Execute("wrong-class"), "OK");
    EXPECT_EQ(call(), kNoReply) << name;
    EXPECT_EQ(call(), 0) << name << " once the reader answers in kind";
  }
}

TEST_F(Calls, SetOptionSendsTheOptionBlock) {
  const uint32_t zero = 0;
  ASSERT_EQ(V100_Set_Option(&h_, 0x1001, &zero, 4), 0);
  // 22 bytes: a 12-byte header, a 4-byte size, the 4-byte value and 2 trailing bytes, as in the
  // golden Set_Option packet.
  EXPECT_EQ(transport_.sizes, (std::vector<uint32_t>{22}));
}

TEST_F(Calls, SensorTypes) {
  struct Case {
    uint16_t vendor, product, variant;
    uint32_t type;
  };
  // The last two cases give 0 when the product or the vendor is not in the table.
  for (const Case& c : {Case{0x0525, 0x3424, 400, 6}, Case{0x0525, 0x3424, 420, 7}, Case{0x0525, 0x3424, 1, 1},
                        Case{0x1FAE, 0x212C, 320, 8}, Case{0x1FAE, 0x212C, 420, 9}, Case{0x1FAE, 0x212C, 0, 2},
                        Case{0x1FAE, 0x0041, 5, 3}, Case{0x1FAE, 0x0021, 371, 5}, Case{0x1FAE, 0x0021, 372, 4},
                        Case{0x1FAE, 0x0011, 0, 10}, Case{0x0525, 0x1234, 400, 0}, Case{0x1FAF, 0x0021, 371, 0}})
    EXPECT_EQ(SensorType(c.vendor, c.product, c.variant), c.type) << c.vendor << " " << c.product << " " << c.variant;
  // From the reader's own configuration.
  ASSERT_EQ(reader_.Execute("sensor type=371 rev=1"), "OK");
  uint32_t type = 0;
  EXPECT_EQ(V100_Get_Sensor_Type(&h_, &type), 0);
  // The reader configured with 371 gives 5, the same as the table row for 0x1FAE, 0x0021, 371.
  EXPECT_EQ(type, 5u);
}

TEST(CallsClosed, NothingIsSentOnAClosedHandle) {
  // The handle was never opened. Close still returns 0, and every call fails with kNoReply without
  // sending.
  V100DeviceHandle h;
  EXPECT_EQ(V100_Close(&h), 0);
  uint8_t c[128];
  EXPECT_EQ(V100_Get_Config(&h, c), kNoReply);
  EXPECT_EQ(V100_Arm_Trigger(&h, 1), kNoReply);
}

class Opening : public vltest::RootTest {
 protected:
  // Only the USB readers a test adds exist while the bed is in scope.
  v100test::UsbBedScope usb_;
};

TEST_F(Opening, SerialReadersAreChosenByBaudAndSelector) {
  int master, slave;
  char name[128];
  ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
  struct Case {
    uint32_t baud;
    uint64_t selector;
    int result;
    const char* transport;
  };
  // No reader is known to the device handler (no service, no USB reader).
  for (const Case& c : {Case{57600, 0, 0, "rs232"}, Case{57600, 0x80000000u, 0, "nx"}, Case{57600, 5, 128, ""},
                        Case{0, 0, kNoSuchReader, ""}, Case{255, 0, kNoTransport, ""}}) {
    V100DeviceHandle h;
    h.baud_rate = c.baud;
    h.selector = c.selector;
    h.com_port = 3;
    h.device_path = name;
    EXPECT_EQ(V100_Open(&h), c.result) << c.baud << " " << c.selector;
    EXPECT_EQ(h.entry, nullptr);
    // The NX class is checked first.
    const std::string kind = dynamic_cast<TransportRS232_NX*>(h.transport) ? "nx"
                             : dynamic_cast<TransportRS232*>(h.transport) ? "rs232"
                                                                           : "";
    EXPECT_EQ(kind, c.transport) << c.baud << " " << c.selector;
    // Only the 0x80000000 selector, which picks the NX transport, is cleared.
    EXPECT_EQ(h.selector, c.selector == 0x80000000u ? 0 : c.selector);
    // A successful open adds one entry to the open-reader table, and Close always removes it.
    EXPECT_EQ(OpenReaderCount(), c.result == 0 ? 1u : 0u);
    EXPECT_EQ(V100_Close(&h), 0);
    EXPECT_EQ(h.transport, nullptr);
    EXPECT_EQ(OpenReaderCount(), 0u);
  }
  ::close(master);
  ::close(slave);
}

TEST_F(Opening, TheDeviceHandlerLivesUntilItsLastRelease) {
  usb_.bed->Add("/dev/bus/usb/001/002");
  V100DeviceHandler* first = V100DeviceHandler::GetInstance();
  V100DeviceHandler* second = V100DeviceHandler::GetInstance();  // another thread's
  ASSERT_EQ(first, second);
  // Two gets and one release leave one reference, so the handler must still answer.
  V100DeviceHandler::ReleaseInstance();
  uint32_t n = 0;
  EXPECT_EQ(second->GetNumDevices(&n), 0);  // still alive (the sanitizer build checks)
  EXPECT_EQ(n, 1u);
  V100DeviceHandle h;
  // Open takes and releases its own reference, so the count is the same afterwards.
  ASSERT_EQ(V100_Open(&h), 0);  // gets and releases it in between
  EXPECT_EQ(second->GetNumDevices(&n), 0);
  V100DeviceHandler::ReleaseInstance();
  // Close still returns 0 after the last release.
  EXPECT_EQ(V100_Close(&h), 0);
}

TEST_F(Opening, AUsbReaderOpensAndAnswers) {
  auto& dev = usb_.bed->Add("/dev/bus/usb/001/002");
  ASSERT_EQ(dev.reader.Execute("sensor type=400 rev=1"), "OK");
  V100DeviceHandle h;
  ASSERT_EQ(V100_Open(&h), 0);
  ASSERT_NE(dynamic_cast<TransportUSB*>(h.transport), nullptr);
  uint32_t type = 0;
  EXPECT_EQ(V100_Get_Sensor_Type(&h, &type), 0);
  EXPECT_EQ(type, 4u);  // 0x1FAE, 0x0021, not 371
  EXPECT_EQ(V100_Close(&h), 0);
  // Only one USB reader was added, so device number 1 does not exist.
  h.device_number = 1;
  EXPECT_EQ(V100_Open(&h), kNoSuchReader);
}

}  // namespace

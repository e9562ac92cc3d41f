#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ptyline.h"
#include "vlv100/command.h"
#include "vlv100/serial.h"
#include "vlv100sim/reader.h"
#include "vltest/wait.h"

extern char** environ;

using namespace vl::v100;
using vltest::Pty;
using Clock = std::chrono::steady_clock;

// The transports against the simulated reader on the other end of a line: an openpty
// pair, or a socat pty pair.
enum class Line { Openpty, Socat };

class V100SerialLine : public ::testing::TestWithParam<std::tuple<Line, vl::v100sim::Framing>> {
 protected:
  void SetUp() override {
    const auto [line, framing] = GetParam();
    if (line == Line::Openpty) {
      pty_ = std::make_unique<Pty>();
      ASSERT_FALSE(pty_->path.empty());
      sim_port_.Adopt(pty_->master);  // the reader's end: closed when it vanishes
      pty_->master = -1;
      ctl_path_ = pty_->path;
    } else {
      char tmpl[] = "/tmp/vlv100-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
      const std::string a = "pty,raw,echo=0,link=" + dir_ + "/ttyA", b = "pty,raw,echo=0,link=" + dir_ + "/ttyB";
      const char* argv[] = {"socat", "-d", a.c_str(), b.c_str(), nullptr};
      ASSERT_EQ(::posix_spawnp(&socat_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
      ASSERT_TRUE(vltest::WaitFor([&] {
        struct stat st;
        return ::stat((dir_ + "/ttyA").c_str(), &st) == 0 && ::stat((dir_ + "/ttyB").c_str(), &st) == 0;
      }));
      ASSERT_TRUE(sim_port_.OpenPort(dir_ + "/ttyA")) << sim_port_.last_error();
      ASSERT_TRUE(sim_port_.ConfigureCOMPort(115200, 8, false, 0, 1));
      ctl_path_ = dir_ + "/ttyB";
    }
    sim_ = std::thread([this, f = framing] { served_ = vl::v100sim::ServeSerial(reader_, sim_port_, f, stop_); });
    h_.device_path = ctl_path_;
    h_.baud_rate = 115200;
    SerialTimings t{200, 600, 600};
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("Vanish") == 0)
      t.byte_read_ms = 50;  // the exchange fails whatever the waits: keep them short
    if (framing == vl::v100sim::Framing::RS232) transport_ = std::make_unique<TransportRS232>(t);
    else transport_ = std::make_unique<TransportRS232_NX>(t);
    ASSERT_EQ(transport_->Open(&h_), 0);
  }
  void TearDown() override {
    if (transport_) transport_->Close(&h_);
    stop_ = true;
    if (sim_.joinable()) sim_.join();
    if (socat_ > 0) {
      ::kill(socat_, SIGTERM);
      ::waitpid(socat_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // One exchange of the given request; the reply bytes in reply_.
  bool Exchange(ICmd& cmd) {
    const uint8_t* p;
    uint32_t n;
    if (!cmd.BuildRequest(&p, &n)) return false;
    reply_.assign(1 << 20, 0);
    uint32_t size = uint32_t(reply_.size());
    const bool ok = transport_->Transact(&h_, p, n, reply_.data(), &size);
    reply_.resize(size);
    return ok;
  }

  std::unique_ptr<Pty> pty_;
  std::string dir_, ctl_path_;
  pid_t socat_ = -1;
  vl::v100sim::Reader reader_;
  SerialCom sim_port_;
  std::atomic<bool> stop_{false};
  bool served_ = true;
  std::thread sim_;
  V100DeviceHandle h_;
  std::unique_ptr<ITransport> transport_;
  Bytes reply_;
};

TEST_P(V100SerialLine, GetConfigThenFaults) {
  Atomic_Get_Config ask;
  ASSERT_TRUE(Exchange(ask));
  std::string why;
  auto reply = ParseReply(reply_.data(), reply_.size(), &why);
  ASSERT_NE(dynamic_cast<Atomic_Get_Config*>(reply.get()), nullptr) << why;
  EXPECT_EQ(reply->Piece(true, 0)[30], 400 & 0xFF);

  // A refused command comes back as the error class.
  reader_.EditFaults([](vl::v100sim::Faults& f) { f.fail[Atomic_Get_Config::kOpcode] = 3; });
  ASSERT_TRUE(Exchange(ask));
  auto err = ParseReply(reply_.data(), reply_.size());
  ASSERT_NE(dynamic_cast<Atomic_Error*>(err.get()), nullptr);
  EXPECT_EQ(static_cast<Atomic_Error*>(err.get())->GetErrorCode(), 3);
  reader_.EditFaults([](vl::v100sim::Faults& f) { f.fail.clear(); });

  // No reply at all, on every attempt: a time-out within the shortened waits.
  // (The XMODEM framing tries twice, so its reader drops both.)
  const unsigned attempts = std::get<1>(GetParam()) == vl::v100sim::Framing::RS232 ? 2 : 1;
  reader_.EditFaults([&](vl::v100sim::Faults& f) { f.drop = attempts; });
  const auto start = Clock::now();
  EXPECT_FALSE(Exchange(ask));
  EXPECT_TRUE(reply_.empty());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));

  // A cut reply is received as far as it goes and fails to parse.
  reader_.EditFaults([](vl::v100sim::Faults& f) { f.short_len = 10; });
  ASSERT_TRUE(Exchange(ask));
  EXPECT_EQ(ParseReply(reply_.data(), reply_.size()), nullptr);

  // A corrupted block is sent again (XMODEM); the exchange still succeeds.
  reader_.EditFaults([](vl::v100sim::Faults& f) { f.bad_crc = true; });
  ASSERT_TRUE(Exchange(ask));
  EXPECT_NE(ParseReply(reply_.data(), reply_.size()), nullptr);

  // A refused request block (XMODEM) is sent again; the exchange still succeeds.
  reader_.EditFaults([](vl::v100sim::Faults& f) { f.nak = 1; });
  ASSERT_TRUE(Exchange(ask));
  EXPECT_NE(ParseReply(reply_.data(), reply_.size()), nullptr);

  // A reply of another class is still a well-formed reply of that class.
  reader_.EditFaults([](vl::v100sim::Faults& f) { f.wrong_class = true; });
  ASSERT_TRUE(Exchange(ask));
  auto other = ParseReply(reply_.data(), reply_.size());
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->GetOpcode(), Atomic_Get_Acq_Status::kOpcode);
  const auto history = reader_.History();
  EXPECT_EQ(history.size(), 6 + attempts);
  EXPECT_EQ(history.back(), "Atomic_Get_Config");
}

TEST_P(V100SerialLine, VanishingReaderIsAnErrorWithoutHang) {
  reader_.EditFaults([](vl::v100sim::Faults& f) { f.vanish = true; });
  Atomic_Get_Composite_Image ask;
  const auto start = Clock::now();
  EXPECT_FALSE(Exchange(ask));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  stop_ = true;
  sim_.join();
  EXPECT_FALSE(served_);
}

// Built twice: one program for each kind of line, so that each stays short.
#ifdef VL_V100_LINE_SOCAT
constexpr Line kLine = Line::Socat;
#else
constexpr Line kLine = Line::Openpty;
#endif

INSTANTIATE_TEST_SUITE_P(Lines, V100SerialLine,
                         ::testing::Combine(::testing::Values(kLine),
                                            ::testing::Values(vl::v100sim::Framing::RS232,
                                                              vl::v100sim::Framing::NX)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == Line::Openpty ? "openpty" : "socat") +
                                  (std::get<1>(info.param) == vl::v100sim::Framing::RS232 ? "_rs232" : "_nx");
                         });

// The NX framing's length bounds, at the reader: the smallest and the largest request
// reach it and are answered (a 1-byte request with an error reply).
class V100NxLine : public V100SerialLine {};

TEST_P(V100NxLine, SmallestAndLargestRequestsAreAnswered) {
  const uint8_t one = 0x0D;
  reply_.assign(1 << 20, 0);
  uint32_t size = uint32_t(reply_.size());
  ASSERT_TRUE(transport_->Transact(&h_, &one, 1, reply_.data(), &size));
  EXPECT_NE(dynamic_cast<Atomic_Error*>(ParseReply(reply_.data(), size).get()), nullptr);

  Atomic_Set_Image set;
  const Bytes image(kNxMaxLength - kPacketOverhead - 4, 0x5A);
  set.SetPiece(false, 0, image.data(), image.size());
  const uint8_t* p;
  uint32_t n;
  ASSERT_TRUE(set.BuildRequest(&p, &n));
  ASSERT_EQ(n, kNxMaxLength);
  size = uint32_t(reply_.size());
  ASSERT_TRUE(transport_->Transact(&h_, p, n, reply_.data(), &size));
  EXPECT_NE(dynamic_cast<Atomic_Set_Image*>(ParseReply(reply_.data(), size).get()), nullptr);
  EXPECT_EQ(reader_.History(), (std::vector<std::string>{"unknown", "Atomic_Set_Image"}));
}

INSTANTIATE_TEST_SUITE_P(Lines, V100NxLine,
                         ::testing::Combine(::testing::Values(kLine),
                                            ::testing::Values(vl::v100sim::Framing::NX)));

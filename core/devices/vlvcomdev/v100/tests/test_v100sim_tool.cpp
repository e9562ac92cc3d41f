// The simulated reader as its own process: control socket, serial line and packet socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vlv100/command.h"
#include "vlv100/serial.h"

// environ is passed to posix_spawn so the simulator inherits the test's environment.
extern char** environ;

using namespace vl::v100;

namespace {

int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream read can return fewer bytes than asked, so this loops; it returns false on end of file
// or error.
bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n) {
    const ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlv100sim-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe; the parent then closes its copy of the write end, so
    // the read sees end of file if the child exits without writing.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string control = dir_ + "/control.sock", packet = dir_ + "/packet.sock";
    const char* argv[] = {VL_V100SIM, "--openpty", "--framing", "nx", "--control", control.c_str(),
                          "--packet", packet.c_str(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, VL_V100SIM, &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The READY line (the process writes it once it serves).
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) == 1 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    ASSERT_EQ(line.compare(0, 13, "READY serial="), 0) << line;
    // Drops the 13-character prefix and the trailing newline: "READY serial=P\n" gives "P".
    serial_ = line.substr(13, line.size() - 14);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      // SIGTERM must end the process with status 0.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Control(const std::string& line) {
    const int fd = Connect(dir_ + "/control.sock");
    if (fd < 0) return "connect failed";
    const std::string out = line + "\n";
    EXPECT_EQ(::write(fd, out.data(), out.size()), ssize_t(out.size()));
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
  }
  std::string dir_, serial_;
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(Sim, ControlSerialLineAndPacketSocket) {
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/control.sock").c_str(), &st), 0);
  // The control socket may be read and written only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each malformed or out-of-range line is answered with "ERR ".
  for (const char* bad : {"bogus", "serial=70000", "fail 0x4B code=1", "touch gen=1", "sensor type=1"})
    EXPECT_EQ(Control(bad).compare(0, 4, "ERR "), 0) << bad;
  EXPECT_EQ(Control("serial=4321"), "OK");
  EXPECT_EQ(Control("touch gen=3,1"), "OK");

  V100DeviceHandle h;
  h.device_path = serial_;
  h.baud_rate = 115200;
  TransportRS232_NX nx;
  ASSERT_EQ(nx.Open(&h), 0);
  Atomic_Get_Config ask;
  const uint8_t* req;
  uint32_t n;
  ASSERT_TRUE(ask.BuildRequest(&req, &n));
  Bytes reply(1 << 20);
  uint32_t size = uint32_t(reply.size());
  ASSERT_TRUE(nx.Transact(&h, req, n, reply.data(), &size));
  auto config = ParseReply(reply.data(), size);
  ASSERT_NE(config, nullptr);
  // Bytes 4 and 5 of the config, low byte first, hold the serial set through the control socket.
  EXPECT_EQ(config->Piece(true, 0)[4] | config->Piece(true, 0)[5] << 8, 4321);

  // The touched finger is in the composite image (not the blank window).
  EXPECT_EQ(Control("fail 0x43 code=0x21"), "OK");
  Atomic_Get_Composite_Image image;
  ASSERT_TRUE(image.BuildRequest(&req, &n));
  size = uint32_t(reply.size());
  ASSERT_TRUE(nx.Transact(&h, req, n, reply.data(), &size));
  auto err = ParseReply(reply.data(), size);
  ASSERT_NE(dynamic_cast<Atomic_Error*>(err.get()), nullptr);
  EXPECT_EQ(static_cast<Atomic_Error*>(err.get())->GetErrorCode(), 0x21);
  EXPECT_EQ(Control("fail 0x43 off"), "OK");
  size = uint32_t(reply.size());
  ASSERT_TRUE(nx.Transact(&h, req, n, reply.data(), &size));
  auto img = ParseReply(reply.data(), size);
  ASSERT_NE(img, nullptr);
  const Bytes& pixels = img->Piece(true, 1);
  ASSERT_EQ(pixels.size(), 400u * 500);
  size_t dark = 0;
  for (uint8_t p : pixels) dark += p < 128;
  // More than a twentieth of the pixels must be dark, which a blank window would not give.
  EXPECT_GT(dark, pixels.size() / 20);
  nx.Close(&h);

  // The packet socket: 8 zero bytes and a length in front of each packet and reply.
  const int fd = Connect(dir_ + "/packet.sock");
  ASSERT_GE(fd, 0);
  Atomic_Get_Acq_Status acq;
  ASSERT_TRUE(acq.BuildRequest(&req, &n));
  // Eight zero bytes, then the length from byte 8; only byte 8 is set because this request is
  // shorter than 256 bytes, while the reply's length is read from bytes 8 and 9, low byte first.
  uint8_t prefix[12] = {};
  prefix[8] = uint8_t(n);
  ASSERT_EQ(::write(fd, prefix, 12), 12);
  ASSERT_EQ(::write(fd, req, n), ssize_t(n));
  ASSERT_TRUE(ReadAll(fd, prefix, 12));
  const uint32_t m = prefix[8] | prefix[9] << 8;
  ASSERT_EQ(m, 18u);
  ASSERT_TRUE(ReadAll(fd, reply.data(), m));
  EXPECT_NE(dynamic_cast<Atomic_Get_Acq_Status*>(ParseReply(reply.data(), m).get()), nullptr);
  ::close(fd);

  // The history lists the commands served in order, with the composite image twice: once refused
  // and once answered.
  EXPECT_EQ(Control("history"),
            "OK Atomic_Get_Config;Atomic_Get_Composite_Image;Atomic_Get_Composite_Image;Atomic_Get_Acq_Status");
}

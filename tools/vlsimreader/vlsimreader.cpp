// vlsimreader: sends one command to a simulated reader driver and prints its reply.
//   vlsimreader [--library vlreaderdrv5000|vlreaderdrv7k|tfm|vlnativedrv] COMMAND [ARGS...]
// Without --library: $VL_SIMREADER_LIBRARY, else vlreaderdrv5000.
// "tfm" is the simulated sensor library libtfm.so (socket libtfm.sock); its attach
// needs the library loaded and adds no device node. "vlnativedrv" is the simulated
// native driver (libvlDevCtlx64.so and libvlDevDatx64.so), whose readers are plugged in
// as the reader drivers' are.
// The words are joined by blanks into one line (see the driver's command language).
// "attach" and "detach" also add and remove the reader's node in the device table
// (<run>/devices/simreader-<library>-<N>), so the reader arrives and goes through the
// plug-and-play scan as a plugged device would.
// An "attach" while no driver is loaded (no control socket) is recorded instead: the line,
// with a serial made for it when none is given, goes into the driver's start-up script
// (<state>/simreader/<library>.script) and the node into the device table, numbered as
// the driver will number the script's readers. The node's arrival then makes a
// controller load the driver, which attaches the reader from its script.
// Exit code: 0 for an OK reply, 1 for an ERR reply, 2 when the driver cannot be reached.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "vlplatform/devices.h"
#include "vlplatform/guid.h"
#include "vlplatform/paths.h"
#include "vlplatform/text.h"
#include "vlnativedrv/nativedefaults.h"
#include "vlreaderdrv/simdefaults.h"

namespace {

// The sensor library's files carry its "lib" prefix.
std::string SocketName(const std::string& library) { return library == "tfm" ? "libtfm" : library; }

// One command line to the driver; false (with a message) when it cannot be reached.
// *absent (when given) tells whether no driver listens at all.
bool Send(const std::string& library, const std::string& command, std::string& reply, bool* absent = nullptr) {
  std::string line = command + "\n";
  std::string path = vl::paths::RunDir() + "/simreader/" + SocketName(library) + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "vlsimreader: socket path too long: %s\n", path.c_str());
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (absent && fd >= 0 && (errno == ENOENT || errno == ECONNREFUSED)) {
      *absent = true;
      close(fd);
      return false;
    }
    const int err = errno;
    std::fprintf(stderr, "vlsimreader: cannot reach %s: %s\n", path.c_str(), std::strerror(err));
    if (fd >= 0 && (err == ENOENT || err == ECONNREFUSED))
      std::fprintf(stderr,
                   "vlsimreader: no %s driver is loaded yet in this root (%s). The host loads it: attach a reader\n"
                   "  (vlsimreader attach), then start vlhostproc; its reader controller loads the driver for it.\n",
                   library.c_str(), vl::paths::IsPrivateRoot() ? vl::paths::Root().c_str() : "the system root");
    if (fd >= 0) close(fd);
    return false;
  }
  // A driver that refuses the peer answers before reading: its reply is read anyway.
  bool sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  int sendError = errno;
  shutdown(fd, SHUT_WR);
  reply.clear();
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  if (reply.empty()) {
    if (!sent) std::fprintf(stderr, "vlsimreader: cannot send: %s\n", std::strerror(sendError));
    std::fprintf(stderr, "vlsimreader: no reply\n");
    return false;
  }
  return true;
}

bool IsOk(const std::string& reply) { return reply == "OK" || reply.rfind("OK ", 0) == 0; }

// The value of "key=" in a describe reply, up to the next " word=" (product: to the end).
std::string Field(const std::string& reply, const std::string& key) {
  size_t at = reply.find(" " + key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 2;
  size_t end = key == "product" ? std::string::npos : reply.find(' ', at);
  return reply.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string NodeName(const std::string& library, const std::string& reader) {
  return "simreader-" + library + "-" + reader;
}

// The reader a command names ("reader=N"), else the first one listed.
std::string ReaderOf(const std::string& library, const std::string& command) {
  size_t at = command.find("reader=");
  if (at != std::string::npos) return command.substr(at + 7, command.find(' ', at) - at - 7);
  std::string reply;
  if (!Send(library, "describe", reply) || !IsOk(reply)) return {};
  return Field(reply, "reader");
}

bool WriteNode(const std::string& library, const std::string& reader, uint16_t vid, uint16_t pid, uint16_t rev,
               const std::string& serial, const std::string& product) {
  vl::devices::DeviceNode node;
  node.instanceId = vl::devices::UsbInstanceId(vid, pid, serial);
  node.hardwareId = vl::devices::UsbHardwareId(vid, pid, rev);
  node.description = vl::W(product);
  if (DWORD e = vl::devices::WriteDeviceNode(NodeName(library, reader), node)) {
    std::fprintf(stderr, "vlsimreader: cannot add the device node (error %u)\n", static_cast<unsigned>(e));
    return false;
  }
  return true;
}

void AddNode(const std::string& library, const std::string& reader) {
  std::string reply;
  if (!Send(library, "describe reader=" + reader, reply) || !IsOk(reply)) {
    std::fprintf(stderr, "vlsimreader: cannot describe reader %s: %s\n", reader.c_str(), reply.c_str());
    return;
  }
  auto hex = [&](const char* key) { return static_cast<uint16_t>(std::strtoul(Field(reply, key).c_str(), nullptr, 16)); };
  WriteNode(library, reader, hex("vid"), hex("pid"), hex("rev"), Field(reply, "serial"), Field(reply, "product"));
}

// An attach for a driver not loaded yet: recorded in its start-up script, the node added.
int RecordAttach(const std::string& library, int argc, char** argv, int first) {
  VLSimReaderDefaults d = SimReaderDefaults(library.c_str());
  if (library == "vlnativedrv") {
    const VLNativeReaderDefaults n = NativeReaderDefaults();
    d = {n.vid, n.pid, n.rev, n.product};
  }
  std::map<std::string, std::string> args;
  std::string line = "attach";
  for (int i = first + 1; i < argc; ++i) {
    std::string word = argv[i];
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "vlsimreader: unexpected word: %s\n", word.c_str());
      return 1;
    }
    std::string value = word.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const bool control = std::any_of(value.begin(), value.end(), [](unsigned char c) { return c < 0x20; });
    if (value.find('"') != std::string::npos || value.empty() || control) {
      std::fprintf(stderr, "vlsimreader: bad value: %s\n", word.c_str());
      return 1;
    }
    args[word.substr(0, eq)] = value;
    line += " " + word.substr(0, eq) + "=\"" + value + "\"";
  }
  auto hex = [&](const char* key, uint16_t fallback, uint16_t* out) {
    auto it = args.find(key);
    if (it == args.end()) return *out = fallback, true;
    char* end = nullptr;
    unsigned long v = std::strtoul(it->second.c_str(), &end, 16);
    if (*end || v > 0xFFFF) return false;
    return *out = static_cast<uint16_t>(v), true;
  };
  uint16_t vid, pid, rev;
  if (!hex("vid", d.vid, &vid) || !hex("pid", d.pid, &pid) || !hex("rev", d.rev, &rev)) {
    std::fprintf(stderr, "vlsimreader: bad vid, pid or rev\n");
    return 1;
  }
  if (!args.count("serial")) {
    args["serial"] = vl::GuidToString(vl::NewGuid());
    line += " serial=" + args["serial"];
  }
  const std::string folder = vl::paths::StateDir() + "/simreader";
  const std::string script = folder + "/" + library + ".script";
  // The driver numbers the script's readers in order, from 1.
  unsigned reader = 1;
  {
    std::ifstream in(script);
    for (std::string l; std::getline(in, l);) {
      size_t at = l.find_first_not_of(" \t");
      if (at != std::string::npos && l.compare(at, 7, "attach ") == 0) ++reader;
    }
  }
  std::ofstream out;
  if (vl::paths::MakeDirs(folder, 0700)) out.open(script, std::ios::app);
  if (!out || !(out << line << "\n") || !out.flush()) {
    std::fprintf(stderr, "vlsimreader: cannot write %s\n", script.c_str());
    return 2;
  }
  const std::string product = args.count("product") ? args["product"] : d.product;
  if (!WriteNode(library, std::to_string(reader), vid, pid, rev, args["serial"], product)) return 2;
  std::printf("OK %u\n", reader);
  std::fprintf(stderr, "vlsimreader: no driver loaded yet: the reader is recorded for its start\n");
  return 0;
}

const char kUsage[] =
    "usage: vlsimreader [--library vlreaderdrv5000|vlreaderdrv7k|tfm|vlnativedrv] COMMAND [ARGS...]\n"
    "(without --library: $VL_SIMREADER_LIBRARY, else vlreaderdrv5000)\n"
    "Commands (N: a reader number from attach, by default the first reader; X: hex):\n"
    "  attach [name=T] [product=T] [serial=T] [vid=X] [pid=X] [rev=X] [size=WxH] [delay=MS]\n"
    "                                 plug a reader in (recorded for the driver's start when\n"
    "                                 no driver is loaded yet)\n"
    "  detach [reader=N]              unplug it\n"
    "  touch [reader=N] (file=PGM | gen=FINGER,IMPRESSION[,standard|hard] | bad=FLAGS)\n"
    "        [count=K] [report=WxH]   put a finger on it for the next K captures\n"
    "  lift [reader=N]                the finger leaves the reader\n"
    "  wait-capture [reader=N] [timeout=MS]\n"
    "                                 wait until a capture waits for a finger\n"
    "  fail ENTRY [count=K] [code=X]  the driver's entry point fails K times\n"
    "  version [lib=A.B.C] [api=A.B.C]  the version the driver reports\n"
    "  describe [reader=N]            the reader's identity\n"
    "  touch-times [reader=N]         when the last touch lay on the reader and when a capture\n"
    "                                 took it (CLOCK_MONOTONIC ns)\n"
    "  list                           every reader and its state\n"
    "  history [clear]                the driver's calls so far\n"
    "vlnativedrv also: attach [guid={...}] [braces=0|1] [guidtext=T] [again=1] [short=N];\n"
    "  detach [type=2|3|4]; touch [quality=27..33] [report=WxH] [oversize=N];\n"
    "  event type=N [size=K] (see the driver's source for the whole language)\n"
    "Exit code: 0 OK, 1 the driver refused (ERR), 2 usage or the driver not reachable.\n";

}  // namespace

int main(int argc, char** argv) {
  const char* chosen = std::getenv("VL_SIMREADER_LIBRARY");
  std::string library = chosen && *chosen ? chosen : "vlreaderdrv5000";
  int first = 1;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 2 && std::strcmp(argv[1], "--library") == 0) {
    library = argv[2];
    first = 3;
  }
  if (first >= argc || library.find('/') != std::string::npos || argv[first][0] == '-') {
    if (first < argc && argv[first][0] == '-') std::fprintf(stderr, "vlsimreader: unknown option %s\n", argv[first]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string line;
  for (int i = first; i < argc; ++i) {
    if (i > first) line += ' ';
    line += argv[i];
  }
  if (line.find('\n') != std::string::npos) {
    std::fprintf(stderr, "vlsimreader: a command is one line\n");
    return 2;
  }
  const std::string verb = argv[first];
  // A detach names its reader before it goes.
  const bool sensors = library == "tfm";
  const std::string detached = verb == "detach" && !sensors ? ReaderOf(library, line) : std::string();
  std::string reply;
  bool absent = false;
  if (!Send(library, line, reply, verb == "attach" && !sensors ? &absent : nullptr))
    return absent ? RecordAttach(library, argc, argv, first) : 2;
  std::fputs(reply.c_str(), stdout);
  std::fputc('\n', stdout);
  if (!IsOk(reply)) return 1;
  if (verb == "attach" && !sensors) AddNode(library, reply.substr(3));
  if (verb == "detach" && !detached.empty()) vl::devices::RemoveDeviceNode(NodeName(library, detached));
  return 0;
}

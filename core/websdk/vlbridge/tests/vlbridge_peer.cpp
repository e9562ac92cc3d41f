// A second process of the bridge's tests. Commands (one per run, as the first argument):
//   secure <start port>   starts the TLS server: "started <url>" or "error <text>"; then
//                         waits for a line on stdin and stops
//   netcheck <address>    starts the plain server from 9001, connects to 127.0.0.1 and to
//                         <address> on its port: "loopback <errno> other <errno>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>

#include "bridgefixture.h"
#include "vlcore/wsserver.h"

namespace {

int Connect(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  int e = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
  close(fd);
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  try {
    if (cmd == "secure") {
      vlcore::poco::wsSecureServer_t<bridgetest::okFactory_t> server(std::stoi(argv[2]), bridgetest::kIssuer);
      server.start({});
      std::cout << "started " << server.url() << std::endl;
      std::string line;
      std::getline(std::cin, line);
      server.stop();
      return 0;
    }
    if (cmd == "netcheck") {
      vlcore::poco::wsServer_t<bridgetest::okFactory_t> server;
      server.start({});
      std::cout << "loopback " << Connect("127.0.0.1", server.allocatedPort()) << " other "
                << Connect(argv[2], server.allocatedPort()) << std::endl;
      server.stop();
      return 0;
    }
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  return 2;
}

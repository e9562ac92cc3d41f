// A client of the registration caller test: connects to the test's socket server, asks
// for a registration ("<user SID> <authentication operation>") and prints the server's
// answer as "result <hex HRESULT>".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof a.sun_path) return 2;
  std::strcpy(a.sun_path, argv[1]);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::printf("error connect\n");
    return 1;
  }
  const std::string request = std::string(argv[2]) + " " + argv[3] + "\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
  char reply[16] = {};
  ssize_t n = read(fd, reply, 8);
  std::printf("result %.*s\n", n > 0 ? static_cast<int>(n) : 0, reply);
  close(fd);
  return 0;
}

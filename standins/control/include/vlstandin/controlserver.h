#pragma once
// Control socket of a simulated library: a Unix stream socket in a 0700 folder of the
// library's user. Each connection carries one command line and gets one reply line;
// peers of another uid get "ERR access denied".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace vl::standin {

class ControlServer {
 public:
  using Handler = std::function<std::string(const std::string& line)>;
  static constexpr size_t kMaxLine = 4096;

  ~ControlServer() { Stop(); }
  // Creates the folder (0700, owned by this uid) and listens on path; false when the
  // folder is not safe or the socket cannot be made. Commands go to execute, one at a time.
  bool Start(const std::string& folder, const std::string& path, Handler execute);
  void Stop();

 private:
  void Run();
  void Serve(int connection);

  Handler m_execute;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::string m_path;
  std::thread m_thread;
};

// Runs each line of a start-up script (at most 1 MiB) through execute: CR LF or LF lines,
// blank lines and lines whose first non-blank is '#' skipped. A missing file runs nothing.
void RunScript(const std::string& path, const ControlServer::Handler& execute);

// The answer of a library's control entry point: the reply copied (cut to size, always
// terminated) and 0 for an "OK" answer, else 1.
int AnswerControl(const std::string& answer, char* reply, uint32_t replySize);

}  // namespace vl::standin

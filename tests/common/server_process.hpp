#pragma once
// A test server run as a child process that prints its port as the first line of its standard
// output; stopped with TERM and waited for when the object goes, and sent TERM by the kernel when
// the test process dies without stopping it.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quillmar::test {

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts argv (argv[0] looked up on PATH) and waits for the port line; throws when it fails.
  void start(const std::vector<std::string>& argv);
  void stop();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillmar::test

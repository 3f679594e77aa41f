#pragma once
// The one launcher of the test servers: a child process that prints its port(s) on the first line
// of its standard output; stopped with TERM and waited for when the object goes, and sent TERM by
// the kernel when the test process dies without stopping it. The Python servers build on
// tests/common/test_servers.py; the certificates they serve are made here too.
#include <sys/types.h>

#include <filesystem>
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
  // Starts python3 on a script under tests/ ("shell/web_server.py") with these arguments.
  void start_python(const std::string& script, const std::vector<std::string>& args);
  void stop();
  // The first port; ports() has all of them in the order printed.
  int port() const { return ports_.empty() ? 0 : ports_.front(); }
  const std::vector<int>& ports() const { return ports_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::vector<int> ports_;
};

// A self-signed server certificate for 127.0.0.1, and for the name localhost too unless
// `with_localhost` is false (a page that must see localhost as untrusted); cert.pem and key.pem
// in dir. Throws when openssl fails.
struct ServerCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};
ServerCertificate make_server_certificate(const std::filesystem::path& dir, bool with_localhost = true);

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, for checks of an extra
// trusted CA file; "<name>-ca.pem", "<name>-server.pem", "<name>-server.key" in dir.
struct TestCerts {
  std::filesystem::path ca;    // the CA that signed the server certificate
  std::filesystem::path cert;  // server certificate for 127.0.0.1 and localhost
  std::filesystem::path key;
};
TestCerts make_test_certs(const std::filesystem::path& dir, const std::string& name);

}  // namespace quillmar::test

/*
 * Starts a test server as a child process and takes its listening ports from the first line it
 * prints on stdout. It stops the server with SIGTERM and waits for it to exit. start() first stops
 * any server still running, and the destructor stops it too. The file also creates TLS files by
 * calling the openssl command: either one self-signed server certificate, or a CA together with a
 * server certificate signed by it. Any openssl failure becomes an exception.
 */
#include "common/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process/process.hpp"

namespace quillmar::test {

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::start(const std::vector<std::string>& args) {
  stop();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // execvp takes non-const char*, so the arguments are copied and the copies' buffers are passed.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before fork: if the parent has already died before prctl takes effect in the child,
  // getppid no longer matches and the child exits.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    pid_ = -1;
    throw std::runtime_error(args[0] + " could not be started");
  }
  if (pid_ == 0) {
    // The server ends with the test, also when a time-out kills the test: the kernel sends TERM
    // when the forking thread dies (tests start servers on their main thread).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    // No inherited descriptor may outlive the test in the server (a death test's pipe, say).
    ::close_range(3, ~0U, 0);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // Reads one byte at a time up to the first newline or end of file, so nothing past the port line
  // is consumed from the pipe.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  ports_.clear();
  std::istringstream numbers(line);
  for (int port; numbers >> port;) ports_.push_back(port);
  // The line must start with a positive port; otherwise the child is stopped, and the error names
  // the last argument.
  if (ports_.empty() || ports_.front() <= 0) {
    stop();
    throw std::runtime_error("test server did not start: " + args.back());
  }
}

void ServerProcess::start_python(const std::string& script, const std::vector<std::string>& args) {
  // Scripts are found under tests/ of the source directory compiled in as QUILLMAR_SOURCE_DIR.
  std::vector<std::string> argv = {"python3", std::string(QUILLMAR_SOURCE_DIR) + "/tests/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  start(argv);
}

// TERM followed by waitpid reaps the child. Resetting pid_ to -1 makes a second stop() do nothing.
void ServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

namespace {

void run_or_throw(const std::vector<std::string>& args) {
  // Throws both when the program cannot be run and when it exits unsuccessfully; the second case
  // includes its stderr.
  auto result = platform::process::run(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  if (!result.ok()) throw std::runtime_error(args[0] + ": " + result.error.message);
  if (!result.output->success()) throw std::runtime_error(args[0] + " failed: " + result.output->stderr_text);
}

}  // namespace

ServerCertificate make_server_certificate(const std::filesystem::path& dir, bool with_localhost) {
  ServerCertificate c{dir / "cert.pem", dir / "key.pem"};
  run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                with_localhost ? "subjectAltName=IP:127.0.0.1,DNS:localhost" : "subjectAltName=IP:127.0.0.1", "-keyout",
                c.key.string(), "-out", c.cert.string()});
  return c;
}

TestCerts make_test_certs(const std::filesystem::path& dir, const std::string& name) {
  TestCerts c{dir / (name + "-ca.pem"), dir / (name + "-server.pem"), dir / (name + "-server.key")};
  const std::filesystem::path ca_key = dir / (name + "-ca.key"), csr = dir / (name + "-server.csr"),
                              ext = dir / (name + "-ext.cnf");
  // Extension file for the server certificate: the names clients will check, and a mark that it is
  // not a CA.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\n";
  run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", ca_key, "-out", c.ca, "-days", "2", "-subj", "/CN=Quillmar Test CA " + name});
  run_or_throw({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                c.key, "-out", csr, "-subj", "/CN=localhost"});
  // Signs the request with the CA key; -CAcreateserial writes a serial file next to the CA.
  run_or_throw({"openssl", "x509", "-req", "-in", csr, "-CA", c.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", c.cert,
                "-days", "2", "-extfile", ext});
  return c;
}

}  // namespace quillmar::test

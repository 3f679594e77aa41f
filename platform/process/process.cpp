/*
 * Starts system programs with posix_spawnp, with standard input read from /dev/null, and either
 * collects their output or leaves them running detached. run creates two close-on-exec pipes and
 * hands their write ends to the child as stdout and stderr. It then closes its own copies, polls
 * both read ends until each reaches end of file, and only then reaps the child. spawn_detached
 * reaps through a detached thread instead, so the ended child does not stay a zombie.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quillmar::platform::process {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// Takes an errno value directly, because posix_spawnp returns its error instead of setting errno.
SpawnError make_error(int e) { return SpawnError{e, std::strerror(e)}; }

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// posix_spawnp reports a missing program only through the child's exit on some libcs; glibc
// reports it directly, which is what we rely on.
int spawn(pid_t* pid, const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd,
          const std::vector<int>& close_fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  auto argv = make_argv(program, args);
  int rc = posix_spawnp(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args) {
  RunResult result;
  Pipe out, err;
  // O_CLOEXEC keeps the pipe ends out of other children; the dup2 onto descriptors 1 and 2 creates
  // copies without the flag, so this child still gets them.
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) {
    result.error = make_error(errno);
    return result;
  }
  pid_t pid = 0;
  int rc = spawn(&pid, program, args, out.fds[1], err.fds[1], {});
  // The parent must drop its write ends, or the read ends never reach end of file and the poll
  // loop never finishes.
  out.close_end(1);
  err.close_end(1);
  if (rc != 0) {
    result.error = make_error(rc);
    return result;
  }
  Output output;
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&output.stdout_text, &output.stderr_text};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves exit_code empty, so success() is false.
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  result.output = std::move(output);
  return result;
}

std::optional<SpawnError> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid = 0;
  int rc = spawn(&pid, program, args, -1, -1, {});
  if (rc != 0) return make_error(rc);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::optional<SpawnError> open_with_default_app(const std::string& target) {
  if (target.empty() || target.front() == '-') return SpawnError{EINVAL, "refusing to open " + target};
  return spawn_detached("xdg-open", {target});
}

}  // namespace quillmar::platform::process

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace ndd::platform {
namespace {

std::string system_text(int err) { return std::system_category().message(err); }

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd read_end, write_end;
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    return 0;
  }
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Drains both pipes together so a chatty stderr cannot block the child while we wait on stdout.
int drain(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  char buf[4096];
  while (out.fd >= 0 || err.fd >= 0) {
    pollfd pfds[2] = {{out.fd, POLLIN, 0}, {err.fd, POLLIN, 0}};
    int rc = ::poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      Fd& fd = i == 0 ? out : err;
      std::string& text = i == 0 ? out_text : err_text;
      if (fd.fd < 0 || pfds[i].revents == 0) continue;
      ssize_t n = ::read(fd.fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  return 0;
}

}  // namespace

Result<ProgramOutput, std::string> run_program(std::string_view program,
                                               std::span<const std::string> args) {
  const std::string prog(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Pipe out, err;
  if (int e = out.open()) return unexpected(system_text(e));
  if (int e = err.open()) return unexpected(system_text(e));

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, out.write_end.fd, 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, err.write_end.fd, 2);
  // The child starts with no blocked signals and the default SIGPIPE, whatever this process set.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &setup.actions_, &setup.attr_, argv.data(), environ);
  out.write_end.reset();
  err.write_end.reset();
  if (rc != 0) return unexpected(system_text(rc));

  ProgramOutput result;
  int drain_err = drain(out.read_end, err.read_end, result.stdout_text, result.stderr_text);
  out.read_end.reset();
  err.read_end.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(system_text(errno));
  }
  if (drain_err != 0) return unexpected(system_text(drain_err));
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

}  // namespace ndd::platform

// The programs that tests run beside them: see process.h.
#include "testing/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <thread>

#include "testing/test_io.h"

extern char** environ;

namespace websrv::testing {
namespace {

// The step at which a child of StartProcess failed, sent to the parent with
// the step's errno.
enum class StartStep : int { kDirectory, kUser, kExec };
struct StartFailure {
  StartStep step;
  int err;
};

// Closes its descriptor when it goes, unless that is -1.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// A zombie counts as gone: a process that is not our child may wait for a
// slow reaper long after it has exited.
bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
  std::string stat = ReadTail("/proc/" + std::to_string(pid) + "/stat", 4096);
  auto paren = stat.rfind(')');
  return !(paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

}  // namespace

std::expected<pid_t, Error> StartProcess(const ProcessOptions& options) {
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in the child of a threaded process are made.
  std::vector<std::string> args = options.args;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (!options.env.contains(name)) env_texts.emplace_back(entry);
  }
  for (const auto& [k, v] : options.env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = args.empty() ? std::string() : args.front();
  const std::string as_user = options.uid ? " as uid " + std::to_string(*options.uid) : "";

  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(Error{std::string("open /dev/null: ") + std::strerror(errno)});
  FdCloser in_closer{in};
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.append ? O_APPEND : O_TRUNC);
  const int out = open(options.out_path.c_str(), flags, 0644);
  if (out < 0) return std::unexpected(Error{"open " + options.out_path + ": " + std::strerror(errno)});
  FdCloser out_closer{out};
  const bool one_file = options.err_path == options.out_path;
  const int err = one_file ? out : open(options.err_path.c_str(), flags, 0644);
  if (err < 0) return std::unexpected(Error{"open " + options.err_path + ": " + std::strerror(errno)});
  FdCloser err_closer{one_file ? -1 : err};
  // The child reports a step that failed, with its errno, through this pipe;
  // a successful exec closes it without a word.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(Error{std::string("pipe2: ") + std::strerror(errno)});
  FdCloser report_closer{report[0]};
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    const int fork_errno = errno;
    close(report[1]);
    return std::unexpected(Error{std::string("fork: ") + std::strerror(fork_errno)});
  }
  if (pid == 0) {
    auto fail = [&](StartStep step) {
      const StartFailure failure{step, errno};
      (void)!write(report[1], &failure, sizeof failure);
      _exit(127);
    };
    if (options.detached) {
      setsid();
    } else {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    if (!options.dir.empty() && chdir(options.dir.c_str()) != 0) fail(StartStep::kDirectory);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != report[1]) close(fd);
    }
    if (options.uid) {
      if (setgroups(0, nullptr) != 0 || setgid(*options.uid) != 0 || setuid(*options.uid) != 0) {
        fail(StartStep::kUser);
      }
      // A change of user clears the parent-death signal.
      if (!options.detached) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
      }
    }
    execve(argv[0], argv.data(), envp.data());
    fail(StartStep::kExec);
  }
  close(report[1]);
  StartFailure failure{};
  ssize_t got;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return pid;

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof failure)) {
    return std::unexpected(Error{"cannot run " + program + as_user + ": no word from the child (wait status " +
                                 std::to_string(status) + ")"});
  }
  const char* what = failure.step == StartStep::kDirectory ? "cannot enter "
                     : failure.step == StartStep::kUser    ? "cannot switch to the user for "
                                                           : "cannot run ";
  const std::string& where = failure.step == StartStep::kDirectory ? options.dir : program;
  return std::unexpected(Error{what + where + as_user + ": " + std::strerror(failure.err)});
}

std::string FindProgram(const std::string& name) {
  std::vector<std::string> dirs = {"/usr/sbin", "/usr/local/sbin", "/usr/bin", "/usr/local/bin", "/sbin", "/bin"};
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':'))
      if (!d.empty()) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    std::string p = d + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::expected<void, Error> RunToEnd(const std::vector<std::string>& args, const std::string& log_path,
                                    const std::string& what) {
  auto pid = StartProcess({.args = args, .out_path = log_path, .err_path = log_path, .append = true});
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(Error{what + " failed:\n" + ReadTail(log_path, 2000)});
  return {};
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD && !ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace websrv::testing

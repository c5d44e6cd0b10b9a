// The programs that tests run beside them (mariadbd and its tools, openssl,
// the real websrv binary): found on the usual paths, started by the one fork
// and exec of the test support, run to their end, and waited for until they
// are gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace websrv::testing {

// How StartProcess starts a program.
struct ProcessOptions {
  // The program's path, then its arguments; args[0] is also the name the
  // program sees.
  std::vector<std::string> args;
  // Set in the program's environment, over the variables of this process's.
  std::map<std::string, std::string> env = {};
  // Where standard output and standard error go (created with mode 0644 less
  // the umask); both may name the same file. Standard input is /dev/null.
  std::string out_path;
  std::string err_path;
  // Append to the output files; else they are truncated.
  bool append = false;
  // The working directory; empty: this process's.
  std::string dir = {};
  // Run as this user, and the group of the same number, without
  // supplementary groups.
  std::optional<uid_t> uid = std::nullopt;
  // The program gets its own session and outlives this process (a ctest
  // fixture's server). Otherwise the kernel kills it (SIGKILL) when the
  // thread that started it ends: the parent-death signal follows the thread
  // that forked, not the process, so start long-lived programs on a thread
  // that outlives them, such as the test's own.
  bool detached = false;
};

// Starts the program and returns its process id once it runs (the exec has
// succeeded); the caller reaps it. The program keeps no descriptor of this
// process but its standard input, output and error. The error names the
// step: "open /x/out.txt: Permission denied", "fork: ...", "cannot enter
// /x", "cannot switch to the user for /x/websrv as uid 65534: ...", "cannot
// run /x/websrv as uid 65534: Permission denied" (" as uid N" only with a
// uid); a child that failed has been reaped.
std::expected<pid_t, Error> StartProcess(const ProcessOptions& options);

// The path of the first executable `name` in /usr/sbin, /usr/local/sbin,
// /usr/bin, /usr/local/bin, /sbin, /bin and then PATH; empty when there is
// none.
std::string FindProgram(const std::string& name);

// Runs `args` to its end with its standard output and error appended to
// `log_path`. The error names `what` and shows the end of that output:
// "openssl req (CA) failed:\n...".
std::expected<void, Error> RunToEnd(const std::vector<std::string>& args, const std::string& log_path,
                                    const std::string& what);

// Waits up to `limit` for `pid` to end: reaps it when it is a child of this
// process, polls otherwise (a zombie that another process has to reap counts
// as gone). True when it is gone.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace websrv::testing

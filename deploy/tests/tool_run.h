// Running the system's own tools from the deployment tests (systemd-analyze,
// promtool, man), without a shell between the test and the tool.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace websrv::testing {

struct ToolResult {
  int status = -1;     // the exit status; -1 when it could not run or did not exit
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (looked up in PATH when it has no "/") with the arguments of
// `argv` and the test's environment plus `env`, standard input from
// /dev/null, and waits for it. Its output is capped at 16 MiB.
ToolResult RunTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Whether `name` is an executable in PATH (or, with a "/", at that path).
bool HaveTool(const std::string& name);

}  // namespace websrv::testing

// Start-up settings of the common utilities.
#include "utils/initial.h"

namespace websrv {
namespace {

std::vector<std::string>& Arguments() {
  static std::vector<std::string> args;
  return args;
}

}  // namespace

void SetProgramArguments(int argc, const char* const* argv) {
  std::vector<std::string> args;
  if (argv != nullptr) {
    // A null entry before argc (which the kernel never passes) reads as empty.
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  }
  SetProgramArguments(std::move(args));
}

void SetProgramArguments(std::vector<std::string> args) { Arguments() = std::move(args); }

const std::vector<std::string>& ProgramArguments() { return Arguments(); }

}  // namespace websrv

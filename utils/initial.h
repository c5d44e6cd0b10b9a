// Start-up settings of the common utilities: the path separator and the
// program's arguments, set by main before anything reads them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace websrv {

// Put between a directory and a file name when joining paths.
inline constexpr std::string_view PathSeparator = "/";

// Records the program's arguments (argv[0] first). Called once by main
// before any other thread starts; tests may call it again.
void SetProgramArguments(int argc, const char* const* argv);
void SetProgramArguments(std::vector<std::string> args);

// The arguments recorded, empty until SetProgramArguments runs.
const std::vector<std::string>& ProgramArguments();

}  // namespace websrv

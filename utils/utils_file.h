// File and path helpers with which the configuration loaders build their
// search paths.
#pragma once

#include <string>
#include <string_view>

namespace websrv {

// True when the file system gives a status for `path`, following symbolic
// links (a file, a directory or a device all count); false on any failure.
bool FileIsExists(std::string_view path);

// The absolute, lexically normalised directory of the program's first
// argument (see ProgramArguments in initial.h), made absolute against the
// working directory (PWD when it names the same directory as ".").
// Empty when the working directory cannot be determined.
std::string GetExecuteFileDirectory();

// The last element of `path`; both "/" and "\" separate.
std::string PathBase(std::string_view path);

// PathBase(path) without its extension (from the last ".").
std::string ExtractFileNameWithOutPathAndExt(std::string_view path);

}  // namespace websrv

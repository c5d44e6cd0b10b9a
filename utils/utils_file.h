// File and path helpers with which the configuration loaders build their
// search paths.
#pragma once

#include <initializer_list>
#include <span>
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

// Writes `parts` to `fd` one after the other, in one writev(2) when the
// destination takes them whole; partial writes and interruptions continue
// where they stopped. Errors are dropped: callers are the log and the
// standard streams, which have nobody to report them to. Not locked:
// callers that share `fd` between threads hold their own lock.
void WriteAll(int fd, std::span<const std::string_view> parts);
inline void WriteAll(int fd, std::initializer_list<std::string_view> parts) {
  WriteAll(fd, std::span<const std::string_view>(parts.begin(), parts.size()));
}

}  // namespace websrv

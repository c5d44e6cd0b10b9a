// File and path helpers with which the configuration loaders build their
// search paths and read their files, and the atomic writing of whole files.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "utils/error.h"

namespace websrv {

class FileEnv;  // file_env.h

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

// The largest configuration file that ReadConfigFile reads.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// Reads the whole configuration file `path`, refusing what could hang the
// start or exhaust memory: the file is opened without blocking (a FIFO
// without a writer cannot hang the open), must be a regular file, and is
// read only up to `max_bytes` + 1 bytes (a file whose status shows no size,
// as under /proc, or one that grows while it is read, is cut off there).
// Errors, with their kind:
//   "open <path>: <system text>"            kNotFound when the path or a
//                                           directory in it does not exist,
//                                           kIO otherwise
//   "配置文件(<path>)不是普通文件"           kIO for a directory; kTooLarge
//                                           for a device, FIFO or socket,
//                                           which may never end
//   "配置文件(<path>)超过16 MiB"             kTooLarge: larger than `max_bytes`
//                                           (the limit is shown in MiB or KiB
//                                           when whole, in bytes otherwise:
//                                           "超过100 B")
//   "read <path>: <system text>"            kIO, also when memory runs out
// Never throws.
std::expected<std::string, Error> ReadConfigFile(const std::string& path,
                                                 std::size_t max_bytes = kMaxConfigFileBytes);

// Writes `content` to `path` atomically: a crash or power cut at any moment
// leaves either the old file or the new one. The content goes to a new
// temporary file beside `path`, made with a name that cannot be guessed
// ("<path>.tmp-" and six random characters) and O_EXCL, so that nothing
// planted there, a symbolic link least of all, is ever opened or written
// through; it is given exactly `mode` (the umask does not apply), synced,
// renamed over `path` (a symbolic link at `path` is replaced, its target is
// not touched), and the directory is synced. On failure the temporary file
// is removed and `path` is left as it was. Errors (kIO), with the system's
// text: "create <path>.tmp-XXXXXX: <text>", "write <tmp>: <text>",
// "chmod <tmp>: <text>", "fsync <tmp>: <text>", "close <tmp>: <text>",
// "rename <tmp> to <path>: <text>". A directory that cannot be synced is
// not an error: the new file is in place. Through RealFileEnv().
std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view content,
                                               mode_t mode = 0644);
// The same through `env` (file_env.h): its temporary file, the writes,
// chmod, fsync, close, rename and the directory's sync, in that order, each
// error worded as above with the system's text of the number `env` gives.
std::expected<void, Error> WriteFileAtomically(FileEnv& env, const std::string& path, std::string_view content,
                                               mode_t mode = 0644);

// Reads the whole file `path` that the setting `setting` names (a CA file, a
// password file), with the refusals of ReadConfigFile: a FIFO, device,
// socket or directory is refused without waiting, a file over `max_bytes`
// is not read. The error names the setting and the path, never the file's
// content, with the kinds of ReadConfigFile:
//   "<setting> cannot be read: <path>: <system text>"
//   "<setting> is not a regular file: <path>"
//   "<setting> is larger than 16 MiB: <path>"
// e.g. "dataPlatform.caFile is not a regular file: /etc/websrv/ca.pem".
std::expected<std::string, Error> ReadSettingFile(std::string_view setting, const std::string& path,
                                                  std::size_t max_bytes = kMaxConfigFileBytes);

// The largest secret file that ReadSecretFile reads.
inline constexpr std::size_t kMaxSecretFileBytes = std::size_t{64} << 10;

// Reads a secret (a password, the application secret) kept alone in the
// file `path`, as ReadSettingFile does, and drops one line end ("\n" or
// "\r\n") at its end. Beside ReadSettingFile's errors, "<setting> is empty:
// <path>" and "<setting> holds a NUL byte: <path>" (kind kParse). No error
// shows any byte of the file.
std::expected<std::string, Error> ReadSecretFile(std::string_view setting, const std::string& path);

// A warning when the secret file `path` that the setting `setting` names is
// a regular file that others may read (its mode grants read to others; the
// symbolic links to it are followed, as reading it follows them), as ssh
// warns of a key file: `<setting> "<path>" is readable by others (mode
// 0644); make it 0600, or 0640 with a group that only websrv is in`. A file
// its group may read is fine: a root-owned file of group websrv, mode 0640,
// is how the service's user is given a secret. None as well when the file
// has no status (reading it says why).
std::optional<std::string> SecretFileExposure(std::string_view setting, const std::string& path);

// What RemoveLeftoverTempFiles did.
struct LeftoverRemoval {
  std::vector<std::string> removed;  // the files removed, as "<directory of path>/<name>"
  std::vector<Error> errors;         // "open <dir>: <text>", "remove <file>: <text>"
};

// The names of the entries of the open directory `dir_fd` that `keep`
// takes, all read before the caller acts on any (entries removed while a
// directory is read may make readdir skip others). `dir_fd` stays open and
// unmoved; the error is the system's number (opening or reading the
// directory failed).
std::expected<std::vector<std::string>, int> NamesIn(int dir_fd, const std::function<bool(std::string_view)>& keep);

// Removes what WriteFileAtomically(path, ...) left behind when the process
// was killed between making its temporary file and the rename: the regular
// files in the directory of `path` that the calling user owns and whose
// names are exactly the base name of `path`, ".tmp-" and six characters
// that mkstemp makes (letters and digits). Nothing else is touched: no
// other name, no directory and no symbolic link of such a name, nor what
// one points at. The directory is opened once and each entry is examined
// and removed relative to it (fstatat without following links, unlinkat),
// so a name that turns into a link meanwhile loses only that link. A
// directory that is not there has nothing to remove. Call it only while
// nothing else writes `path` (the service holds its instance lock).
LeftoverRemoval RemoveLeftoverTempFiles(const std::string& path);

// Writes `parts` to `fd` one after the other, in one writev(2) when the
// destination takes them whole; partial writes and interruptions continue
// where they stopped. Errors are dropped: callers are the log and the
// standard streams, which have nobody to report them to. Not locked:
// callers that share `fd` between threads hold their own lock.
void WriteAll(int fd, std::span<const std::string_view> parts);
inline void WriteAll(int fd, std::initializer_list<std::string_view> parts) {
  WriteAll(fd, std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Reads up to `n` bytes of the file `fd` from `offset` into `out`, fewer
// only at the end of the file. Error: the system's reason ("Input/output
// error").
std::expected<std::size_t, Error> ReadFileAt(int fd, off_t offset, char* out, std::size_t n);

// Copies `size` bytes of the regular file `in`, from `offset`, to `out` (a
// file, a pipe or a terminal) at its current position, in the kernel where
// it can (copy_file_range, else sendfile), otherwise through a buffer (a
// file opened for appending takes only plain writes). Error: the reason of
// the call that failed, or that `in` ended early.
std::expected<void, Error> CopyFileBytes(int in, off_t offset, std::size_t size, int out);

}  // namespace websrv

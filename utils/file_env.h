// The files of the service, behind one small interface in the manner of
// LevelDB's Env: the temporary files of the atomic writes (the delivery
// state, the metrics), their renames and the syncs that make them durable,
// the unnamed spool files of a run's batch and the instance lock's file.
// The service reaches them only through a FileEnv handed down like its
// clock; RealFileEnv() is the system's, and tests hand in one that fails
// on demand or simulates a kill (testing/fault_env.h).
//
// The operations are the system calls' own, one each, and fail with the
// system's error number (errno): the callers word the message, so that an
// error made up by a test reads exactly as the system's would.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace websrv {

// A file open for writing at its end, owned by the caller; the destructor
// closes it when Close() did not.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // The file's name (a temporary file's full name), or for an unnamed
  // file the directory it was made in.
  virtual const std::string& name() const = 0;
  // The descriptor, for reading the file back (pread, a copy to standard
  // output, the upload's body); -1 once closed. Writes go through Write.
  virtual int fd() const = 0;

  // One write(2) of at most `n` bytes at the file's end, tried again when a
  // signal interrupts it: the bytes written (fewer than `n` when the system
  // took fewer, 0 when it took none), or the error number.
  virtual std::expected<std::size_t, int> Write(const char* p, std::size_t n) = 0;
  // Gives the file exactly `mode` (fchmod: the umask does not apply).
  virtual std::expected<void, int> Chmod(mode_t mode) = 0;
  // Makes what was written durable (fsync).
  virtual std::expected<void, int> Sync() = 0;
  // Closes the file; a file system may report a failed write only here.
  // The descriptor is gone whatever the outcome.
  virtual std::expected<void, int> Close() = 0;
};

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // Makes a new file beside `path` under a name that cannot be guessed,
  // "<path>.tmp-" and six random letters or digits (mkostemp: O_EXCL, so
  // nothing planted there is opened; mode 0600 until Chmod).
  virtual std::expected<std::unique_ptr<WritableFile>, int> NewTempFile(const std::string& path) = 0;
  // Makes a file without a name in the directory `dir` (O_TMPFILE, else a
  // file of a name nobody can guess, made exclusively and unlinked at once,
  // where the file system has no O_TMPFILE): it takes no room once closed,
  // also when the process is killed. Mode 0600.
  virtual std::expected<std::unique_ptr<WritableFile>, int> NewUnnamedFile(const std::string& dir) = 0;
  // rename(2): `to` is replaced in one step (a symbolic link there is
  // replaced, its target is not touched).
  virtual std::expected<void, int> Rename(const std::string& from, const std::string& to) = 0;
  // unlink(2).
  virtual std::expected<void, int> Remove(const std::string& path) = 0;
  // Makes the renames and removals in the directory `dir` durable (its
  // fsync).
  virtual std::expected<void, int> SyncDir(const std::string& dir) = 0;
  // Opens the lock file `path` for reading and writing, created when
  // missing (mode 0644 less the umask), without following a symbolic link
  // at `path` (ELOOP) and without waiting for a FIFO planted there. The
  // descriptor is the caller's to close.
  virtual std::expected<int, int> OpenLockFile(const std::string& path) = 0;
};

// The system's files. Process-wide; thread-safe.
FileEnv& RealFileEnv();

}  // namespace websrv

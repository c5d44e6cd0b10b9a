// FaultFileEnv: a FileEnv for tests that fails on demand and simulates a
// kill, in the manner of LevelDB's FaultInjectionTestEnv. It wraps a real
// FileEnv (the files are real files, in a test's own directory) and passes
// every operation on to it unless a fault stops it first.
//
// What it can be told, each to be drawn from a seed by a simulation:
//   Inject        the next N operations of a kind fail with an error number
//                 (after K of them pass): a write, an fsync, a rename, the
//                 making of a spool file, ...; the caller words nothing, the
//                 code under test words the error as for the system's own
//                 ("write <tmp>: Input/output error").
//   SetDiskFull   every write fails with ENOSPC until told otherwise (files
//                 are still made, renamed and synced: only data needs room).
//   KillAt, Kill  a kill: what was not durable is dropped, from the files
//                 on disk too, and the durable content of a path is given.
//
// Durability is kept per name, as a file system after a power cut would
// have it: a file's content is durable up to its last Sync; a name (a file
// made, a rename, a removal) is durable once its directory was synced
// afterwards. A kill puts every name that the env saw back to its durable
// content, or removes it when it had none: after a kill in the middle of an
// atomic write, a state file is the old one or the new one, or the write
// was not atomic. Names the env never saw stand as they are.
//
// After a kill the env is dead, as the process would be: every operation of
// a named file or on names leaves the disk alone and reports success (so
// that the code still running winds down without a word), until Restart()
// begins the next process; a file made before a kill stays dead after it.
// The unnamed spool files are the process's own and vanish with it: they
// keep working while dead.
//
// Names are compared as they are given: use one spelling for one file.
// Thread-safe: every member may be called from any thread. The env must
// outlive the files it made.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/file_env.h"

namespace websrv::testing {

class FaultFileEnv final : public FileEnv {
 public:
  // The kinds of operation, for faults, kill points and counts.
  enum class Op {
    kCreate,       // NewTempFile
    kWrite,        // a write to a named file
    kChmod,        // its Chmod
    kSync,         // its Sync
    kClose,        // its Close
    kRename,       // Rename
    kRemove,       // Remove
    kSyncDir,      // SyncDir
    kCreateSpool,  // NewUnnamedFile
    kSpoolWrite,   // a write to an unnamed file
    kOpenLock,     // OpenLockFile
    kAny,          // in a fault or kill point: any of the above
  };

  // Operations go on to `base`, which must write the real file system
  // (RealFileEnv(), the default): a kill puts the durable content back with
  // plain system calls.
  explicit FaultFileEnv(FileEnv& base = RealFileEnv());
  FaultFileEnv(const FaultFileEnv&) = delete;
  FaultFileEnv& operator=(const FaultFileEnv&) = delete;

  // A planned fault: of the operations of kind `op` on a name that begins
  // with `path` (every name when empty), `skip` pass, then `count` in a
  // row fail with `err` (count -1: all from then on, until ClearFaults).
  // An operation's name is the file's (a temporary file's full name,
  // "<path>.tmp-XXXXXX"), a rename's source, or the directory of SyncDir,
  // NewUnnamedFile and a spool's writes. A failed operation does nothing.
  struct Fault {
    Op op = Op::kAny;
    int err = EIO;
    int count = 1;
    int skip = 0;
    std::string path = {};
  };
  // Plans `fault`, beside those planned before (the first in order that
  // falls on an operation gives its error).
  void Inject(Fault fault);
  // Forgets every planned fault and kill point.
  void ClearFaults();

  // While `full`, every write, to a named or a spool file, fails with ENOSPC.
  void SetDiskFull(bool full);

  // Plans a kill at an operation, chosen as for Inject: the kill comes
  // before the operation, which then runs dead.
  void KillAt(Op op, int skip = 0, std::string path = {});
  // Kills now: drops what was not durable, on disk too, and leaves the env
  // dead. No effect when it is dead already.
  void Kill();
  // Kill(), then the durable content of `path` (Durable).
  std::optional<std::string> Kill(const std::string& path);
  // Whether a kill came and no Restart since.
  bool Killed() const;
  // The next process: operations take effect again. Files made before
  // stay dead.
  void Restart();

  // What `path` would hold after a kill now: none when there would be no
  // file. A name the env never saw counts with what the disk holds.
  std::optional<std::string> Durable(const std::string& path) const;

  // The operations so far, in order, one text each ("sync
  // /tmp/x/websrv.state.json.tmp-AbC123", "rename a to b: No space left on
  // device", "kill"), for the traces of failing tests.
  std::vector<std::string> Operations() const;
  // How many operations of kind `op` came so far (kAny: all), failed and
  // dead ones included.
  int Count(Op op) const;

  // FileEnv.
  std::expected<std::unique_ptr<WritableFile>, int> NewTempFile(const std::string& path) override;
  std::expected<std::unique_ptr<WritableFile>, int> NewUnnamedFile(const std::string& dir) override;
  std::expected<void, int> Rename(const std::string& from, const std::string& to) override;
  std::expected<void, int> Remove(const std::string& path) override;
  std::expected<void, int> SyncDir(const std::string& dir) override;
  std::expected<int, int> OpenLockFile(const std::string& path) override;

 private:
  class File;
  struct Node {
    std::string content;  // every byte written
    std::string synced;   // the content as of the last Sync
    mode_t mode = 0600;
  };
  struct Name {
    std::optional<std::size_t> now;      // the node in nodes_ the name refers to; none: no file
    std::optional<std::size_t> durable;  // the same after a kill
  };
  struct Point {
    Op op;
    int skip;
    std::string path;
  };
  // What becomes of an operation.
  struct Verdict {
    bool dead = false;  // it runs dead: nothing happens, and it succeeds
    int err = 0;        // it fails with this error number
  };

  // Counts and logs an operation of kind `op` on `name` (`detail` added to
  // its log text) and decides what becomes of it: a kill point, a fault, a
  // full disk (writes). `generation`: that of the file it is made on, whose
  // operations run dead once a kill or restart came since. mu_ held.
  Verdict Decide(Op op, const std::string& name, const std::string& detail, std::optional<int> generation);
  void KillLocked();                                  // mu_ held
  void Note(std::string text);                        // mu_ held
  std::size_t NewNode(Node node);                     // mu_ held
  Name& Touch(const std::string& path);               // mu_ held: tracked from now on
  std::optional<std::string> DurableLocked(const std::string& path) const;  // mu_ held

  FileEnv& base_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;           // guarded by mu_
  std::vector<Point> kill_points_;      // guarded by mu_
  bool disk_full_ = false;              // guarded by mu_
  bool dead_ = false;                   // guarded by mu_
  int generation_ = 0;                  // guarded by mu_: kills and restarts so far
  std::vector<Node> nodes_;             // guarded by mu_
  std::map<std::string, Name> names_;   // guarded by mu_
  std::vector<std::string> log_;        // guarded by mu_
  std::map<Op, int> counts_;            // guarded by mu_
};

}  // namespace websrv::testing

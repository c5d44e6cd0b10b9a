// The fault-injecting files must be the real ones until told otherwise, fail
// with the system's own words when told, and after a kill hold exactly what
// a file system keeps through a power cut: what was synced, under the names
// whose directory was synced.
#include "testing/fault_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_io.h"
#include "utils/file_env.h"
#include "utils/utils_file.h"

namespace websrv::testing {
namespace {

namespace fs = std::filesystem;
using Op = FaultFileEnv::Op;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The error number of a failed operation; 0 for a success.
template <class T>
int ErrorOf(const std::expected<T, int>& result) {
  return result ? 0 : result.error();
}

// The temporary name in an error, as a pattern.
std::string Tmp(const std::string& path) { return std::regex_replace(path, std::regex("[.]"), "[.]") + "[.]tmp-[A-Za-z0-9]{6}"; }

TEST(FaultFileEnvTest, WithoutFaultsItDoesWhatTheRealFilesDo) {
  TempDir real_dir, fault_dir;
  FaultFileEnv fault;
  const struct {
    const char* name;
    FileEnv* env;
    const TempDir* dir;
  } kEnvs[] = {{"real", &RealFileEnv(), &real_dir}, {"fault", &fault, &fault_dir}};
  std::vector<std::string> errors;
  for (const auto& e : kEnvs) {
    SCOPED_TRACE(e.name);
    const std::string dir = e.dir->path();
    for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
      auto written = WriteFileAtomically(*e.env, dir + "/state.json", "content " + std::to_string(mode), mode);
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(ReadWholeFile(dir + "/state.json"), "content " + std::to_string(mode));
      EXPECT_EQ(ModeOf(dir + "/state.json"), mode);
    }
    auto missing = WriteFileAtomically(*e.env, dir + "/missing/state.json", "x");
    ASSERT_FALSE(missing);
    errors.push_back(std::regex_replace(missing.error().message, std::regex(dir), "<dir>"));

    auto unnamed = e.env->NewUnnamedFile(dir);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ((*unnamed)->Write("spooled", 7).value_or(0), 7u);
    char back[8] = {};
    EXPECT_EQ(::pread((*unnamed)->fd(), back, 7, 0), 7);
    EXPECT_STREQ(back, "spooled");
    EXPECT_EQ(Names(dir), std::vector<std::string>{"state.json"}) << "an unnamed file has no name";
    EXPECT_EQ(ErrorOf(e.env->NewUnnamedFile(dir + "/missing")), ENOENT);

    fs::create_symlink(dir + "/state.json", dir + "/websrv.lock");
    EXPECT_EQ(ErrorOf(e.env->OpenLockFile(dir + "/websrv.lock")), ELOOP) << "a link at the lock is not followed";
  }
  EXPECT_EQ(errors[0], "create <dir>/missing/state.json.tmp-XXXXXX: No such file or directory");
  EXPECT_EQ(errors[0], errors[1]);
}

// Each operation of an atomic write, failed: the write says so in the
// system's words, the old file stays, nothing is left beside it, and it is
// the old file that a kill leaves (the new one only where the failure was
// that of the directory's sync, which the write does not report).
TEST(FaultFileEnvTest, AFailedOperationReadsAsTheSystemsOwnAndLeavesTheOldFile) {
  const struct {
    Op op;
    int err;
    const char* error;  // a pattern; <tmp> stands for the temporary name, <path> for the file's; "": success
    const char* after_kill;
  } kCases[] = {
      {Op::kCreate, EACCES, "create <path>[.]tmp-XXXXXX: Permission denied", "old"},
      {Op::kWrite, EIO, "write <tmp>: Input/output error", "old"},
      {Op::kChmod, EPERM, "chmod <tmp>: Operation not permitted", "old"},
      {Op::kSync, EIO, "fsync <tmp>: Input/output error", "old"},
      {Op::kClose, EDQUOT, "close <tmp>: Disk quota exceeded", "old"},
      {Op::kRename, EXDEV, "rename <tmp> to <path>: Invalid cross-device link", "old"},
      {Op::kSyncDir, EIO, "", "old"},  // in place, but not durable
  };
  for (const auto& c : kCases) {
    FaultFileEnv env;
    TempDir dir;
    const std::string path = dir.path() + "/websrv.state.json";
    ASSERT_TRUE(WriteFileAtomically(env, path, "old"));
    env.Inject({.op = c.op, .err = c.err});
    auto written = WriteFileAtomically(env, path, "new");
    SCOPED_TRACE(::testing::PrintToString(env.Operations()));
    if (*c.error == '\0') {
      EXPECT_TRUE(written) << written.error().message;
      EXPECT_EQ(ReadWholeFile(path), "new");
    } else {
      ASSERT_FALSE(written);
      std::string want = std::regex_replace(c.error, std::regex("<tmp>"), Tmp(path));
      want = std::regex_replace(want, std::regex("<path>"), std::regex_replace(path, std::regex("[.]"), "[.]"));
      EXPECT_TRUE(std::regex_match(written.error().message, std::regex(want))) << written.error().message;
      EXPECT_EQ(ReadWholeFile(path), "old");
    }
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"websrv.state.json"});
    EXPECT_EQ(env.Kill(path).value_or("(none)"), c.after_kill);
    EXPECT_EQ(ReadWholeFile(path), c.after_kill) << "the disk holds what was durable";
  }
}

TEST(FaultFileEnvTest, AFaultFallsOnTheOperationsItNames) {
  TempDir dir;
  const std::string state = dir.path() + "/websrv.state.json";
  const std::string metrics = dir.path() + "/websrv.prom";
  FaultFileEnv env;
  // Of the state file's writes the second and third fail; the metrics file's
  // are not touched; every rename from the fourth on fails.
  env.Inject({.op = Op::kWrite, .err = EIO, .count = 2, .skip = 1, .path = state});
  env.Inject({.op = Op::kRename, .err = EROFS, .count = -1, .skip = 3});
  std::string got;
  for (int i = 0; i < 5; ++i) {
    got += WriteFileAtomically(env, state, "s") ? 's' : '-';
    got += WriteFileAtomically(env, metrics, "m") ? 'm' : '-';
  }
  EXPECT_EQ(got, "sm-m------");
  EXPECT_EQ(env.Count(Op::kWrite), 10);
  EXPECT_EQ(env.Count(Op::kRename), 8);
  env.ClearFaults();
  EXPECT_TRUE(WriteFileAtomically(env, state, "s"));
}

TEST(FaultFileEnvTest, AFullDiskFailsEveryWriteUntilItHasRoomAgain) {
  TempDir dir;
  const std::string path = dir.path() + "/websrv.prom";
  FaultFileEnv env;
  ASSERT_TRUE(WriteFileAtomically(env, path, "old"));
  auto spool = env.NewUnnamedFile(dir.path());
  ASSERT_TRUE(spool);
  env.SetDiskFull(true);
  auto written = WriteFileAtomically(env, path, "new");
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::regex_match(written.error().message, std::regex("write " + Tmp(path) + ": No space left on device")))
      << written.error().message;
  EXPECT_EQ(ErrorOf((*spool)->Write("x", 1)), ENOSPC);
  EXPECT_TRUE(env.NewUnnamedFile(dir.path())) << "files are still made";
  EXPECT_TRUE(env.Rename(path, path + ".aside")) << "and renamed";
  ASSERT_TRUE(env.Rename(path + ".aside", path));
  EXPECT_EQ(ReadWholeFile(path), "old");
  env.SetDiskFull(false);
  EXPECT_TRUE(WriteFileAtomically(env, path, "new"));
  EXPECT_EQ((*spool)->Write("x", 1).value_or(0), 1u);
}

// What a kill leaves of a file made step by step: the content up to its last
// sync, under the names whose directory was synced since.
TEST(FaultFileEnvTest, AKillLeavesWhatWasSyncedUnderTheNamesThatWereSynced) {
  const struct {
    const char* steps;  // w: write "new", s: sync, r: rename over the file, d: sync the directory, x: remove the file
    const char* file;   // what the file holds after the kill; "(none)": no file
    const char* temp;   // what the temporary file holds after it
  } kCases[] = {
      {"wsrd", "new", "(none)"},
      {"wsr", "old", "(none)"},  // the rename was not durable
      {"wrd", "", "(none)"},     // renamed, but its content never synced: the empty file of a careless write
      {"wr", "old", "(none)"},
      {"wsd", "old", "new"},     // made and synced, never renamed: a leftover for the next start
      {"ws", "old", "(none)"},
      {"xd", "(none)", ""},      // the sync made the temporary file's name durable, empty as it is
      {"x", "old", "(none)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.steps);
    TempDir dir;
    const std::string path = dir.Write("websrv.state.json", "old");
    FaultFileEnv env;
    auto file = env.NewTempFile(path);
    ASSERT_TRUE(file);
    const std::string tmp = (*file)->name();
    for (const char* s = c.steps; *s != '\0'; ++s) {
      switch (*s) {
        case 'w': ASSERT_EQ((*file)->Write("new", 3).value_or(0), 3u); break;
        case 's': ASSERT_TRUE((*file)->Sync()); break;
        case 'r': ASSERT_TRUE(env.Rename(tmp, path)); break;
        case 'd': ASSERT_TRUE(env.SyncDir(dir.path())); break;
        case 'x': ASSERT_TRUE(env.Remove(path)); break;
      }
    }
    EXPECT_EQ(env.Kill(path).value_or("(none)"), c.file);
    EXPECT_EQ(fs::exists(path) ? ReadWholeFile(path) : "(none)", c.file);
    EXPECT_EQ(env.Durable(tmp).value_or("(none)"), c.temp);
    EXPECT_EQ(fs::exists(tmp) ? ReadWholeFile(tmp) : "(none)", c.temp);
  }
}

// After a kill the process's writes go nowhere, and succeed: the code still
// running winds down without a word. The next process writes again; what the
// dead one still held stays dead.
TEST(FaultFileEnvTest, AfterAKillNothingLandsUntilTheNextProcess) {
  TempDir dir;
  const std::string path = dir.Write("websrv.state.json", "old");
  FaultFileEnv env;
  auto held = env.NewTempFile(path);
  ASSERT_TRUE(held);
  env.Kill();
  EXPECT_TRUE(env.Killed());
  EXPECT_TRUE(WriteFileAtomically(env, path, "ghost"));
  EXPECT_TRUE((*held)->Write("ghost", 5));
  EXPECT_EQ(ReadWholeFile(path), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"websrv.state.json"});
  auto spool = env.NewUnnamedFile(dir.path());
  ASSERT_TRUE(spool) << "a dying process's spools still work";
  EXPECT_EQ((*spool)->Write("x", 1).value_or(0), 1u);

  env.Restart();
  EXPECT_FALSE(env.Killed());
  EXPECT_TRUE(WriteFileAtomically(env, path, "next"));
  EXPECT_EQ(ReadWholeFile(path), "next");
  EXPECT_TRUE((*held)->Write("ghost", 5));
  EXPECT_TRUE((*held)->Sync());
  EXPECT_EQ(env.Kill(path).value_or("(none)"), "next");
}

// A kill planned at an operation comes before it: a kill at the rename of an
// atomic write leaves the old file, one at the directory's sync the old one
// too (the rename was not durable yet), and one at the next write's first
// step the new one.
TEST(FaultFileEnvTest, AKillAtAnOperationComesBeforeIt) {
  const struct {
    Op op;
    const char* file;
  } kCases[] = {{Op::kCreate, "old"}, {Op::kSync, "old"}, {Op::kRename, "old"}, {Op::kSyncDir, "old"}};
  for (const auto& c : kCases) {
    TempDir dir;
    const std::string path = dir.Write("websrv.state.json", "old");
    FaultFileEnv env;
    env.KillAt(c.op);
    EXPECT_TRUE(WriteFileAtomically(env, path, "new"));
    SCOPED_TRACE(::testing::PrintToString(env.Operations()));
    EXPECT_TRUE(env.Killed());
    EXPECT_EQ(env.Durable(path).value_or("(none)"), c.file);
    EXPECT_EQ(ReadWholeFile(path), c.file);
  }
  TempDir dir;
  const std::string path = dir.Write("websrv.state.json", "old");
  FaultFileEnv env;
  env.KillAt(Op::kCreate, /*skip=*/1);
  EXPECT_TRUE(WriteFileAtomically(env, path, "new"));
  EXPECT_FALSE(env.Killed());
  EXPECT_TRUE(WriteFileAtomically(env, path, "newer"));
  EXPECT_TRUE(env.Killed());
  EXPECT_EQ(ReadWholeFile(path), "new");
}

}  // namespace
}  // namespace websrv::testing

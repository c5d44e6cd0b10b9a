// The instance lock: one holder at a time, and nothing planted at the lock
// file's name (a symbolic or hard link, a FIFO, a directory) is written
// through or hangs the start.
#include "websrv/service/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fault_env.h"
#include "testing/test_io.h"

namespace websrv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(InstanceLockTest, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/websrv.lock";
  {
    auto held = InstanceLock::Acquire(path);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(testing::ReadWholeFile(path), std::to_string(::getpid()) + "\n");
    auto second = InstanceLock::Acquire(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, path + " is held by process " + std::to_string(::getpid()) +
                                          ": another websrv runs in this directory");
    EXPECT_EQ(second.error().kind, ErrorKind::kRefused);
  }
  EXPECT_TRUE(InstanceLock::Acquire(path)) << "released with its holder";
}

TEST(InstanceLockTest, RefusesWhatIsPlantedAtItsName) {
  testing::TempDir dir;
  const std::string victim = dir.Write("victim", "precious");
  const std::string lock = dir.path() + "/websrv.lock";
  const std::string remove_it = ": remove it (websrv makes its lock file itself)";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string error;
  } kCases[] = {
      {"link to a file", [&] { fs::create_symlink(victim, lock); },
       lock + " is a symbolic link, which websrv does not follow" + remove_it},
      {"link to nothing", [&] { fs::create_symlink(dir.path() + "/made-by-websrv", lock); },
       lock + " is a symbolic link, which websrv does not follow" + remove_it},
      {"hard link", [&] { fs::create_hard_link(victim, lock); },
       lock + " has more than one name (a hard link), which websrv does not write through" + remove_it},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, lock + " is not a regular file" + remove_it},
      {"directory", [&] { fs::create_directory(lock); }, "open " + lock + ": Is a directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.plant();
    auto got = InstanceLock::Acquire(lock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(got.error().kind, ErrorKind::kIO);
    EXPECT_EQ(testing::ReadWholeFile(victim), "precious");
    EXPECT_FALSE(fs::exists(dir.path() + "/made-by-websrv"));
    std::error_code ec;
    fs::remove(lock, ec);
  }
}

// The lock file is opened through the service's files: one that cannot be
// opened is named with the system's reason, and nothing is made.
TEST(InstanceLockTest, ALockFileThatCannotBeOpenedGivesTheSystemsReason) {
  const struct {
    int err;
    const char* reason;
  } kCases[] = {{EACCES, "Permission denied"}, {EROFS, "Read-only file system"}, {EMFILE, "Too many open files"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reason);
    testing::TempDir dir;
    const std::string lock = dir.path() + "/websrv.lock";
    testing::FaultFileEnv env;
    env.Inject({.op = testing::FaultFileEnv::Op::kOpenLock, .err = c.err});
    auto got = InstanceLock::Acquire(lock, env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "open " + lock + ": " + c.reason);
    EXPECT_EQ(got.error().kind, ErrorKind::kIO);
    EXPECT_FALSE(fs::exists(lock));
    auto held = InstanceLock::Acquire(lock, env);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_EQ(testing::ReadWholeFile(lock), std::to_string(::getpid()) + "\n");
  }
}

}  // namespace
}  // namespace websrv

// File and path helpers: base names, existence, the program's directory,
// reading configuration files, writing files atomically and removing what a
// kill left of it, and secret files that others may read.
#include "utils/utils_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/initial.h"

namespace websrv {
namespace {

namespace fs = std::filesystem;

// Both "/" and "\" separate elements, and trailing separators go before the last element is taken,
// so "a/b/" gives "b". The stem is cut at the last dot of that element: "archive.tar.gz" becomes
// "archive.tar" and ".profile" becomes empty. A path of separators alone stays "/" in both
// results, but the empty path gives "." as base and an empty stem.
TEST(PathBaseTest, LastElementWithAndWithoutExtension) {
  const struct {
    std::string_view path;
    const char* base;
    const char* stem;
  } kCases[] = {
      {"", ".", ""},
      {"/", "/", "/"},
      {"/\\//\\", "/", "/"},
      {"a/b/", "b", "b"},
      {"a/b\\c", "c", "c"},
      {"a\\b/c", "c", "c"},
      {"/opt/app/websrv", "websrv", "websrv"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar"},
      {".profile", ".profile", ""},
      {"name.", "name.", "name"},
      {"/opt/app.d/websrv", "websrv", "websrv"},  // a "." in a directory is no extension
      {"C:\\bin\\websrv.exe", "websrv.exe", "websrv"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(PathBase(c.path), c.base);
    EXPECT_EQ(ExtractFileNameWithOutPathAndExt(c.path), c.stem);
  }
}

// A private temporary tree; the working directory, PWD and the program
// arguments are restored afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/utils_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    // Tests compare paths as text with what the kernel reports for the working directory, so links
    // in the temporary path are resolved here first.
    root_ = fs::canonical(name);
    old_cwd_ = fs::current_path();
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (const char* pwd = std::getenv("PWD")) old_pwd_ = pwd;
    old_args_ = ProgramArguments();
  }
  void TearDown() override {
    std::error_code ec;
    // The process leaves the temporary tree before it is removed. The overloads taking `ec` keep a
    // failed cleanup step from throwing.
    fs::current_path(old_cwd_, ec);
    if (old_pwd_) ::setenv("PWD", old_pwd_->c_str(), 1);
    else ::unsetenv("PWD");
    SetProgramArguments(old_args_);
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Moves the working directory and PWD together. GetExecuteFileDirectory prefers a PWD that
  // matches the working directory, so an inherited value must not influence the expected paths.
  void ChangeDir(const fs::path& dir) {
    fs::create_directories(dir);
    fs::current_path(dir);
    ::setenv("PWD", dir.c_str(), 1);
  }

  fs::path root_;
  fs::path old_cwd_;
  // Empty when PWD was not set at all, so that TearDown unsets it again instead of leaving an
  // empty value.
  std::optional<std::string> old_pwd_;
  std::vector<std::string> old_args_;
};

TEST_F(FileTest, FileIsExistsFollowsLinks) {
  fs::create_directories(root_ / "dir");
  std::ofstream(root_ / "file") << "x";
  fs::create_symlink(root_ / "file", root_ / "good-link");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  // Existence is asked of the link's target, so the dangling link counts as missing. The last path
  // holds a NUL byte after the name of an existing file: cut at that byte, as a C string would be,
  // it would wrongly be found.
  const struct {
    std::string path;
    bool want;
  } kCases[] = {
      {(root_ / "file").string(), true},
      {(root_ / "dir").string(), true},
      {(root_ / "dir/").string(), true},
      {(root_ / "good-link").string(), true},
      {"/dev/null", true},
      {(root_ / "dangling").string(), false},
      {(root_ / "missing").string(), false},
      {(root_ / "file/below").string(), false},
      {"", false},
      {std::string(5000, 'a'), false},  // too long
      {(root_ / "file").string() + std::string(1, '\0') + "x", false},
  };
  for (const auto& c : kCases) {
    // Shortened so that the 5000-character path does not flood a failure message.
    SCOPED_TRACE(c.path.substr(0, 100));
    EXPECT_EQ(FileIsExists(c.path), c.want);
  }
}

// The program path is resolved as text against the working directory, so the directories it names
// need not exist. From home/run, "../bin/websrv" becomes home/run/../bin and then home/bin, though
// no bin was created. Any ".." above the root stays at "/". A bare name, an empty one and an empty
// argument list all give the working directory.
TEST_F(FileTest, ExecuteFileDirectoryOfTheProgramPath) {
  const fs::path home = root_ / "home/op";
  const struct {
    fs::path cwd;
    std::vector<std::string> args;
    std::string want;
  } kCases[] = {
      {home, {"./websrv"}, home.string()},
      {home / "run", {"../bin/websrv"}, (home / "bin").string()},
      {home, {"/usr/local/bin/websrv", "-log", "x.log"}, "/usr/local/bin"},
      {home, {"/usr//local/./lib/../bin//websrv"}, "/usr/local/bin"},
      {home, {"websrv"}, home.string()},  // found through PATH: the working directory
      {home, {"/websrv"}, "/"},
      {home, {"/../websrv"}, "/"},
      {home, {"sub/dir/websrv"}, (home / "sub/dir").string()},
      {home, {"../../../../../../../../../../../../x"}, "/"},
      {home, {""}, home.string()},
      {home, {}, home.string()},  // no arguments at all
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    // The directory has to be in place before the call below, because relative program paths are
    // resolved against it.
    ChangeDir(c.cwd);
    SetProgramArguments(c.args);
    EXPECT_EQ(GetExecuteFileDirectory(), c.want);
  }
}

// "./websrv" reduces to the working directory itself, so each result shows which spelling of that
// directory was chosen. PWD wins only if it is absolute and leads to the directory the process is
// in; then its spelling is kept, links included.
TEST_F(FileTest, WorkingDirectoryPrefersAMatchingPwd) {
  const fs::path real = root_ / "real";
  fs::create_directories(real);
  fs::create_directories(root_ / "other");
  fs::create_directory_symlink(real, root_ / "alias");
  // Set directly rather than through ChangeDir, because the cases give PWD values of their own.
  fs::current_path(real);
  SetProgramArguments(std::vector<std::string>{"./websrv"});
  const struct {
    std::optional<std::string> pwd;
    std::string want;
  } kCases[] = {
      {(root_ / "alias").string(), (root_ / "alias").string()},  // same directory through a link: kept
      {(root_ / "other").string(), real.string()},               // stale PWD: the kernel's answer
      {"alias", real.string()},                                 // relative PWD is ignored
      {std::nullopt, real.string()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pwd.value_or("(unset)"));
    if (c.pwd) ::setenv("PWD", c.pwd->c_str(), 1);
    else ::unsetenv("PWD");
    EXPECT_EQ(GetExecuteFileDirectory(), c.want);
  }
}

TEST_F(FileTest, RemovedWorkingDirectoryGivesEmptyText) {
  const fs::path gone = root_ / "gone";
  // ChangeDir leaves PWD naming this directory too, so after the removal neither PWD nor the
  // kernel can supply a usable path.
  ChangeDir(gone);
  fs::remove(gone);
  SetProgramArguments(std::vector<std::string>{"./websrv"});
  EXPECT_EQ(GetExecuteFileDirectory(), "");
  SetProgramArguments(std::vector<std::string>{"/opt/websrv"});
  EXPECT_EQ(GetExecuteFileDirectory(), "/opt");  // absolute programs need no working directory
}

TEST_F(FileTest, ReadConfigFileReadsRegularFilesAndRefusesTheEndless) {
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return (root_ / name).string();
  };
  // truncate extends the empty file to `size` without writing data, which makes the 16 MiB cases
  // cheap; the added range reads as zeros.
  auto sized = [&](const char* name, std::size_t size) {
    std::string path = write(name, "");
    EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    return path;
  };
  const std::string small = write("small.json", "{\"a\":1}\n");
  const std::string empty = write("empty.json", "");
  // The limit is inclusive: a file of exactly this size is read, and one byte more is refused.
  const std::string at_limit = sized("at-limit.json", kMaxConfigFileBytes);
  const std::string over = sized("over.json", kMaxConfigFileBytes + 1);
  const std::string zero = (root_ / "zero.json").string();
  // The name looks like an ordinary configuration file, so the refusal must come from the type of
  // the link's target, not from the path.
  fs::create_symlink("/dev/zero", zero);
  const std::string fifo = (root_ / "fifo.json").string();
  // No writer ever opens this FIFO. A plain blocking open for reading would wait for one, and the
  // test would hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = (root_ / "dir.json").string();
  fs::create_directories(dir);
  const std::string missing = (root_ / "missing.json").string();
  const std::string below = small + "/below";
  const std::string locked = write("locked.json", "{}");
  fs::permissions(locked, fs::perms::none);
  // A process running as root can read the file despite its empty mode, so the permission check at
  // the end is made only when this probe fails.
  const bool root_reads_all = ::access(locked.c_str(), R_OK) == 0;

  // Used for /proc/self/maps, whose size differs from run to run.
  constexpr std::size_t kAny = static_cast<std::size_t>(-1);  // any size above 0
  // The 8 bytes of small.json pass under the default limit and fail under 7, and the message names
  // the limit that applied. Endless sources, the device and the FIFO, report kTooLarge, while a
  // directory reports kIO under the same wording. A path below a regular file counts as kNotFound,
  // like a missing one.
  const struct {
    std::string path;
    std::size_t max;
    std::size_t size;  // on success
    std::string error;  // empty: success
    ErrorKind kind;
  } kCases[] = {
      {small, kMaxConfigFileBytes, 8, "", {}},
      {empty, kMaxConfigFileBytes, 0, "", {}},
      {at_limit, kMaxConfigFileBytes, kMaxConfigFileBytes, "", {}},
      {over, kMaxConfigFileBytes, 0, "配置文件(" + over + ")超过16 MiB", ErrorKind::kTooLarge},
      {small, 7, 0, "配置文件(" + small + ")超过7 B", ErrorKind::kTooLarge},
      {zero, kMaxConfigFileBytes, 0, "配置文件(" + zero + ")不是普通文件", ErrorKind::kTooLarge},
      {fifo, kMaxConfigFileBytes, 0, "配置文件(" + fifo + ")不是普通文件", ErrorKind::kTooLarge},
      {dir, kMaxConfigFileBytes, 0, "配置文件(" + dir + ")不是普通文件", ErrorKind::kIO},
      {missing, kMaxConfigFileBytes, 0, "open " + missing + ": No such file or directory", ErrorKind::kNotFound},
      {below, kMaxConfigFileBytes, 0, "open " + below + ": Not a directory", ErrorKind::kNotFound},
      // Files under /proc show no size in their status: only the bound on
      // reading stops them, and below it they are read whole.
      {"/proc/self/maps", kMaxConfigFileBytes, kAny, "", {}},
      {"/proc/self/maps", 64, 0, "配置文件(/proc/self/maps)超过64 B", ErrorKind::kTooLarge},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " max " + std::to_string(c.max));
    auto got = ReadConfigFile(c.path, c.max);
    if (c.error.empty()) {
      // The check must be fatal, since the lines below dereference the result.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      if (c.size == kAny) {
        EXPECT_GT(got->size(), 0u);
      } else {
        EXPECT_EQ(got->size(), c.size);
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().kind, c.kind);
    }
  }
  EXPECT_EQ(ReadConfigFile(small).value_or(""), "{\"a\":1}\n");
  auto unreadable = ReadConfigFile(locked);
  if (!root_reads_all) {
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error().message, "open " + locked + ": Permission denied");
    EXPECT_EQ(unreadable.error().kind, ErrorKind::kIO);
  }
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so sorting is what allows comparison with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened reads as empty text, so callers compare against non-empty content
// to notice a missing file.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FileTest, WriteFileAtomicallyNeverWritesThroughAPlantedLink) {
  // The umask must not weaken or widen the mode asked for.
  const mode_t old_umask = ::umask(077);
  // Under the umask of 077 set above, a file merely created with 0644 would end up as 0600, so the
  // second case proves that the mode is applied in full.
  const struct {
    const char* name;
    mode_t mode;
  } kCases[] = {{"websrv.state.json", 0600}, {"websrv.prom", 0644}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;  // a directory of its own per case
    fs::create_directories(dir);
    const fs::path path = dir / c.name;
    // Kept outside `dir`, so that it does not appear in the listing checked at the end.
    const fs::path victim = root_ / (std::string(c.name) + ".victim");
    std::ofstream(victim) << "precious";
    // The temporary name that websrv once used, and the file itself, point
    // at the victim.
    fs::create_symlink(victim, dir / (std::string(c.name) + ".tmp"));
    // The rename has to replace this link itself; opening the path for writing would follow it and
    // overwrite the victim.
    fs::create_symlink(victim, path);
    // The first round replaces the planted link, the second the regular file which that round left
    // there.
    for (const char* content : {"first", "second, longer"}) {
      auto written = WriteFileAtomically(path.string(), content, c.mode);
      ASSERT_TRUE(written) << written.error().message;
      EXPECT_EQ(Slurp(path), content);
    }
    EXPECT_EQ(Slurp(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    // The planted link is still in place, so the writer neither used that fixed name nor removed
    // it.
    EXPECT_TRUE(fs::is_symlink(dir / (std::string(c.name) + ".tmp")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask covers the set-user-ID, set-group-ID and sticky bits as well as the nine permission
    // bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // No temporary file is left behind.
    EXPECT_EQ(Names(dir), (std::vector<std::string>{c.name, std::string(c.name) + ".tmp"}));
  }
  ::umask(old_umask);
}

TEST_F(FileTest, WriteFileAtomicallyLeavesNothingBehindWhenItFails) {
  const fs::path dir = root_ / "state";
  fs::create_directories(dir / "occupied");
  const struct {
    fs::path path;
    // Only the beginning is compared, because a temporary file that was created has random
    // characters after ".tmp-". Where creation itself fails, the message still shows the X's of
    // the template.
    std::string error;  // the message's beginning
  } kCases[] = {
      // A directory where the file should be: the rename fails.
      {dir / "occupied", "rename " + (dir / "occupied").string() + ".tmp-"},
      {dir / "missing/state.json",
       "create " + (dir / "missing/state.json").string() + ".tmp-XXXXXX: No such file or directory"},
      {"", "create .tmp-XXXXXX: No such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path.string());
    auto written = WriteFileAtomically(c.path.string(), "content");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().message.starts_with(c.error)) << written.error().message;
    EXPECT_EQ(written.error().kind, ErrorKind::kIO);
    // The temporary file is made beside its target, so one left over from the failed rename would
    // be listed here next to "occupied".
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"occupied"}));
    EXPECT_TRUE(fs::is_empty(dir / "occupied"));
  }
}

// Files that settings name (CA files, secrets) are refused as configuration
// files are, with texts that name the setting and the file but never hold
// its bytes; a FIFO without a writer must not hang the read.
TEST_F(FileTest, SettingAndSecretFilesNameTheSettingAndNeverTheContent) {
  // The paths used below do not contain this text in capitals, so finding part of it in an error
  // message means that file content leaked.
  const std::string kSecret = "PWSECRET";
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
    return (root_ / name).string();
  };
  const std::string plain = write("plain", kSecret);
  const std::string newline = write("newline", kSecret + "\n");
  const std::string crlf = write("crlf", kSecret + "\r\n");
  const std::string two_newlines = write("two-newlines", kSecret + "\n\n");
  const std::string inner_newline = write("inner-newline", kSecret + "\nx");
  const std::string empty = write("empty", "");
  const std::string only_newline = write("only-newline", "\n");
  // The explicit length of 9 keeps the bytes after the NUL; without it the string would end after
  // two characters.
  const std::string nul = write("nul", std::string("PW\0SECRET", 9));
  const std::string big = write("big", std::string(kMaxSecretFileBytes + 1, 'S'));
  const std::string fifo = (root_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = (root_ / "dir").string();
  fs::create_directories(dir);
  const std::string missing = (root_ / "missing").string();

  // At most one line end is taken off, and "\r\n" counts as one, so a file ending in two newlines
  // keeps the first. Emptiness is judged after that step, which is why a file holding a single
  // newline is reported as empty. A NUL byte is refused outright rather than cutting the secret
  // short.
  const struct {
    std::string path;
    std::string want;   // the secret read
    std::string error;  // empty: success
    ErrorKind kind;
  } kCases[] = {
      {plain, kSecret, "", {}},
      {newline, kSecret, "", {}},
      {crlf, kSecret, "", {}},
      {two_newlines, kSecret + "\n", "", {}},  // only one line end goes
      {inner_newline, kSecret + "\nx", "", {}},
      {empty, "", "s.passwordFile is empty: " + empty, ErrorKind::kParse},
      {only_newline, "", "s.passwordFile is empty: " + only_newline, ErrorKind::kParse},
      {nul, "", "s.passwordFile holds a NUL byte: " + nul, ErrorKind::kParse},
      {big, "", "s.passwordFile is larger than 64 KiB: " + big, ErrorKind::kTooLarge},
      {fifo, "", "s.passwordFile is not a regular file: " + fifo, ErrorKind::kTooLarge},
      {"/dev/zero", "", "s.passwordFile is not a regular file: /dev/zero", ErrorKind::kTooLarge},
      {dir, "", "s.passwordFile is not a regular file: " + dir, ErrorKind::kIO},
      {missing, "", "s.passwordFile cannot be read: " + missing + ": No such file or directory",
       ErrorKind::kNotFound},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto got = ReadSecretFile("s.passwordFile", c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().kind, c.kind);
      // Applies to each failing case, but matters most for the NUL file, whose bytes had to be
      // read before they could be refused.
      EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos);
    }
  }

  // The file a setting names is read whole, line ends and all.
  EXPECT_EQ(ReadSettingFile("dataPlatform.caFile", newline).value_or(""), kSecret + "\n");
  // Reading a setting's file has the same guard against a FIFO without a writer, and its error
  // begins with the setting's name as passed in.
  auto fifo_ca = ReadSettingFile("dataPlatform.caFile", fifo);
  ASSERT_FALSE(fifo_ca.has_value());
  EXPECT_EQ(fifo_ca.error().message, "dataPlatform.caFile is not a regular file: " + fifo);
  // The file holds 8 bytes, so a limit of 4 refuses it, and the message states the limit given
  // here, not the default.
  auto over = ReadSettingFile("option tlsCA", plain, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "option tlsCA is larger than 4 B: " + plain);
}

// A secret file that others may read is worth a warning; one that only its
// owner and group may read is how a service's user is given a secret.
TEST_F(FileTest, SecretFileReadableByOthersIsNamedWithItsMode) {
  const std::string kAdvice = "; make it 0600, or 0640 with a group that only websrv is in";
  const struct {
    const char* name;
    mode_t mode;
    bool warned;
  } kCases[] = {
      {"owner only", 0600, false},        {"owner, read only", 0400, false},
      {"group may read", 0640, false},    {"group may write", 0660, false},
      {"others may read", 0644, true},    {"others only", 0604, true},
      {"everyone may write", 0666, true}, {"others may only write", 0602, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / "secret";
    std::ofstream(file) << "PWSECRET";
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const auto got = SecretFileExposure("dataPlatform.appSecretFile", file.string());
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    if (c.warned) {
      EXPECT_EQ(got, "dataPlatform.appSecretFile \"" + file.string() + "\" is readable by others (mode " + mode +
                         ")" + kAdvice);
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    // Through a link, the file's own mode counts, not the link's.
    fs::remove(root_ / "link");
    fs::create_symlink(file, root_ / "link");
    EXPECT_EQ(SecretFileExposure("s", (root_ / "link").string()).has_value(), c.warned);
    fs::remove(file);
  }
  // Nothing to say of what is no regular file: reading it refuses it.
  fs::create_directories(root_ / "dir");
  ASSERT_EQ(::chmod((root_ / "dir").c_str(), 0755), 0);
  EXPECT_EQ(SecretFileExposure("s", (root_ / "dir").string()), std::nullopt);
  EXPECT_EQ(SecretFileExposure("s", (root_ / "missing").string()), std::nullopt);
  EXPECT_EQ(SecretFileExposure("s", ""), std::nullopt);
}

// A kill between the temporary file and its rename leaves the temporary
// file; the next start removes exactly those and nothing that only looks
// like one, never through a link.
TEST_F(FileTest, LeftoversOfAnAtomicWriteAreRemovedAndNothingElse) {
  enum class Kind { kFile, kLink, kDir, kFifo };
  const struct {
    std::string name;
    Kind kind;
    bool removed;
  } kEntries[] = {
      {"websrv.state.json", Kind::kFile, false},  // the file itself
      {"websrv.state.json.tmp-AbC123", Kind::kFile, true},
      {"websrv.state.json.tmp-000000", Kind::kFile, true},
      {"websrv.state.json.tmp-zzzzzz", Kind::kFile, true},
      {"websrv.state.json.tmp-Link01", Kind::kLink, false},  // points at the victim
      {"websrv.state.json.tmp-Dir001", Kind::kDir, false},
      {"websrv.state.json.tmp-Fifo01", Kind::kFifo, false},
      {"websrv.state.json.tmp-AbC12", Kind::kFile, false},    // five characters
      {"websrv.state.json.tmp-AbC1234", Kind::kFile, false},  // seven
      {"websrv.state.json.tmp-AbC_12", Kind::kFile, false},   // not mkstemp's characters
      {"websrv.state.json.tmp-AbC 12", Kind::kFile, false},
      {"websrv.state.json.tmp", Kind::kFile, false},
      {"websrv.state.json.tmp-", Kind::kFile, false},
      {"xwebsrv.state.json.tmp-AbC123", Kind::kFile, false},
      {"websrv.state.jsonx.tmp-AbC123", Kind::kFile, false},
      {"websrv.prom.tmp-AbC123", Kind::kFile, false},  // another file's
      {"websrv.state.json.unreadable-1650254400", Kind::kFile, false},
      {"websrv.state.json.TMP-AbC123", Kind::kFile, false},
  };
  const fs::path victim = root_ / "victim";
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative path" : "absolute path");
    const fs::path dir = root_ / (relative ? "relative" : "absolute");
    fs::create_directories(dir);
    std::ofstream(victim) << "precious";
    std::vector<std::string> want_removed, want_kept;
    for (const auto& e : kEntries) {
      const fs::path p = dir / e.name;
      switch (e.kind) {
        case Kind::kFile:
          std::ofstream(p) << "x";
          break;
        case Kind::kLink:
          fs::create_symlink(victim, p);
          break;
        case Kind::kDir:
          fs::create_directories(p / "inside");
          break;
        case Kind::kFifo:
          ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
          break;
      }
      (e.removed ? want_removed : want_kept).push_back(e.name);
    }
    // A leftover named by mkstemp itself, as WriteFileAtomically names it.
    std::string made = (dir / "websrv.state.json.tmp-XXXXXX").string();
    const int fd = ::mkstemp(made.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    want_removed.push_back(fs::path(made).filename().string());
    std::sort(want_removed.begin(), want_removed.end());
    std::sort(want_kept.begin(), want_kept.end());

    std::string path = (dir / "websrv.state.json").string();
    std::string shown = dir.string() + "/";
    if (relative) {
      ChangeDir(dir);
      path = "websrv.state.json";
      shown = "";
    }
    LeftoverRemoval got = RemoveLeftoverTempFiles(path);
    std::sort(got.removed.begin(), got.removed.end());
    std::vector<std::string> want_shown;
    for (const auto& name : want_removed) want_shown.push_back(shown + name);
    EXPECT_EQ(got.removed, want_shown);
    EXPECT_TRUE(got.errors.empty()) << got.errors.front().message;
    EXPECT_EQ(Names(dir), want_kept);
    EXPECT_EQ(Slurp(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(dir / "websrv.state.json.tmp-Link01"));
    EXPECT_TRUE(fs::exists(dir / "websrv.state.json.tmp-Dir001/inside"));
    // Once is enough: a second start finds nothing.
    got = RemoveLeftoverTempFiles(path);
    EXPECT_TRUE(got.removed.empty());
    EXPECT_EQ(Names(dir), want_kept);
  }
  // A directory that is not there holds no leftovers.
  const LeftoverRemoval none = RemoveLeftoverTempFiles((root_ / "missing/websrv.state.json").string());
  EXPECT_TRUE(none.removed.empty());
  EXPECT_TRUE(none.errors.empty());
}

TEST(ProgramArgumentsTest, CopiesArgv) {
  // A copy, not a reference: the arguments are shared by the whole process and are overwritten
  // below before being restored.
  const auto old = ProgramArguments();
  const char* argv[] = {"/opt/websrv", "-log", nullptr};
  // The count of 2 bounds the copy, so the terminating null pointer does not become an argument.
  // With a count of 0, the null array further down simply clears the list.
  SetProgramArguments(2, argv);
  EXPECT_EQ(ProgramArguments(), (std::vector<std::string>{"/opt/websrv", "-log"}));
  SetProgramArguments(0, nullptr);
  EXPECT_TRUE(ProgramArguments().empty());
  SetProgramArguments(old);
  EXPECT_EQ(PathSeparator, "/");
}

}  // namespace
}  // namespace websrv

// File and path helpers. Paths are byte texts; nothing here converts
// character sets or resolves symbolic links, except where stat follows them,
// and nothing written here follows one.
#include "utils/utils_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "utils/unique_fd.h"
#include "utils/file_env.h"
#include "utils/initial.h"

namespace websrv {
namespace {

// Lexical normalisation: runs of "/" become one, "." elements go, ".."
// removes the element before it (dropped right after the root, kept at the
// front of a relative path), empty becomes ".", no trailing "/" but the root.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t kept_dotdots = 0;  // leading ".." of a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > kept_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++kept_dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// The directory part of `path`, cleaned: "." when it has no "/".
std::string DirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The working directory: PWD when it is absolute and names the same
// directory as "." (it keeps the symbolic links the user went through),
// otherwise what the kernel reports. Empty when neither works.
std::string WorkingDirectory() {
  struct stat dot {};
  if (::stat(".", &dot) != 0) return "";
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st {};
    if (::stat(pwd, &st) == 0 && SameFile(dot, st)) return pwd;
  }
  std::vector<char> buf(4096);
  while (true) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // Linux reports an unreachable directory as "(unreachable)/...".
      if (buf[0] != '/') return "";
      return buf.data();
    }
    if (errno != ERANGE || buf.size() >= (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }


// The characters of mkstemp's random part.
bool IsTempNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string SystemText(int err) { return std::error_code(err, std::generic_category()).message(); }

Error SystemError(const char* op, const std::string& path, int err, ErrorKind kind) {
  return Error{std::string(op) + " " + path + ": " + SystemText(err), kind};
}

std::string LimitText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * kKiB;
  if (bytes != 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes != 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " B";
}

// Why a whole-file read was refused; the callers word it.
struct Refusal {
  enum class What { kOpen, kNotRegular, kTooLarge, kRead } what;
  int err = 0;       // kOpen, kRead: the system's error number
  bool dir = false;  // kNotRegular: a directory (not a device, FIFO or socket)
};

ErrorKind KindOf(const Refusal& r) {
  switch (r.what) {
    case Refusal::What::kOpen:
      return r.err == ENOENT || r.err == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kIO;
    case Refusal::What::kNotRegular:
      // A device, FIFO or socket may never end.
      return r.dir ? ErrorKind::kIO : ErrorKind::kTooLarge;
    case Refusal::What::kTooLarge:
      return ErrorKind::kTooLarge;
    case Refusal::What::kRead:
      break;
  }
  return ErrorKind::kIO;
}

std::expected<std::string, Refusal> ReadOpenFile(int fd, std::size_t max_bytes) {
  using What = Refusal::What;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(Refusal{What::kRead, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(Refusal{What::kNotRegular, 0, S_ISDIR(st.st_mode)});
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return std::unexpected(Refusal{What::kTooLarge});
  }
  // Reads of a regular file do not block anyway; a file system that would
  // answer EAGAIN to a non-blocking read must not make the file look broken.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  // One byte more than allowed tells a file at the limit from a longer one.
  const std::size_t want = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::string text;
  text.resize(std::min(want, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() >= want) break;
      text.resize(std::min(want, std::max<std::size_t>(text.size() * 2, 64 * 1024)));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Refusal{What::kRead, errno});
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return std::unexpected(Refusal{What::kTooLarge});
  text.resize(got);
  return text;
}

// Reads the whole of `path` without blocking in open (a FIFO without a
// writer), refusing anything but a regular file of at most `max_bytes`.
std::expected<std::string, Refusal> ReadRegularFile(const std::string& path, std::size_t max_bytes) {
  if (path.find('\0') != std::string::npos) return std::unexpected(Refusal{Refusal::What::kOpen, ENOENT});
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Refusal{Refusal::What::kOpen, errno});
  try {
    return ReadOpenFile(fd.get(), max_bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Refusal{Refusal::What::kRead, ENOMEM});
  } catch (const std::length_error&) {
    return std::unexpected(Refusal{Refusal::What::kRead, ENOMEM});
  }
}

}  // namespace

std::expected<std::string, Error> ReadConfigFile(const std::string& path, std::size_t max_bytes) {
  auto text = ReadRegularFile(path, max_bytes);
  if (text) return std::move(*text);
  const Refusal& r = text.error();
  std::string message;
  switch (r.what) {
    case Refusal::What::kOpen:
      message = "open " + path + ": " + SystemText(r.err);
      break;
    case Refusal::What::kNotRegular:
      message = "配置文件(" + path + ")不是普通文件";
      break;
    case Refusal::What::kTooLarge:
      message = "配置文件(" + path + ")超过" + LimitText(max_bytes);
      break;
    case Refusal::What::kRead:
      message = "read " + path + ": " + SystemText(r.err);
      break;
  }
  return std::unexpected(Error{std::move(message), KindOf(r)});
}

std::expected<std::string, Error> ReadSettingFile(std::string_view setting, const std::string& path,
                                                  std::size_t max_bytes) {
  auto text = ReadRegularFile(path, max_bytes);
  if (text) return std::move(*text);
  const Refusal& r = text.error();
  std::string message(setting);
  switch (r.what) {
    case Refusal::What::kOpen:
    case Refusal::What::kRead:
      message += " cannot be read: " + path + ": " + SystemText(r.err);
      break;
    case Refusal::What::kNotRegular:
      message += " is not a regular file: " + path;
      break;
    case Refusal::What::kTooLarge:
      message += " is larger than " + LimitText(max_bytes) + ": " + path;
      break;
  }
  return std::unexpected(Error{std::move(message), KindOf(r)});
}

std::expected<std::string, Error> ReadSecretFile(std::string_view setting, const std::string& path) {
  auto text = ReadSettingFile(setting, path, kMaxSecretFileBytes);
  if (!text) return text;
  std::string& secret = *text;
  // Editors and `echo` end the file with a line end that is not part of the secret.
  if (secret.ends_with("\r\n")) {
    secret.resize(secret.size() - 2);
  } else if (secret.ends_with('\n')) {
    secret.pop_back();
  }
  if (secret.empty()) return std::unexpected(Error{std::string(setting) + " is empty: " + path, ErrorKind::kParse});
  // The C clients take the secret up to its first NUL: the rest would be lost unseen.
  if (secret.find('\0') != std::string::npos) {
    return std::unexpected(Error{std::string(setting) + " holds a NUL byte: " + path, ErrorKind::kParse});
  }
  return text;
}

std::optional<std::string> SecretFileExposure(std::string_view setting, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IROTH) == 0) {
    return std::nullopt;
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(setting) + " \"" + path + "\" is readable by others (mode " + mode +
         "); make it 0600, or 0640 with a group that only websrv is in";
}

std::expected<std::vector<std::string>, int> NamesIn(int dir_fd, const std::function<bool(std::string_view)>& keep) {
  const int listed = ::dup(dir_fd);
  std::unique_ptr<DIR, DirCloser> entries(listed < 0 ? nullptr : ::fdopendir(listed));
  if (!entries) {
    const int err = errno;
    if (listed >= 0) ::close(listed);
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(errno);
      break;
    }
    if (keep(entry->d_name)) names.emplace_back(entry->d_name);
  }
  return names;
}

LeftoverRemoval RemoveLeftoverTempFiles(const std::string& path) {
  LeftoverRemoval out;
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || path.find('\0') != std::string::npos) return out;
  const std::string shown_dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string dir = DirPart(path);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.errors.push_back(SystemError("open", dir, errno, ErrorKind::kIO));
    return out;
  }
  const std::string prefix = base + ".tmp-";
  auto listed = NamesIn(dfd.get(), [&](std::string_view name) {
    // mkstemp's six characters are letters and digits.
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), IsTempNameChar);
  });
  if (!listed) {
    out.errors.push_back(SystemError("open", dir, listed.error(), ErrorKind::kIO));
    return out;
  }
  const std::vector<std::string> names = std::move(*listed);
  const uid_t self = ::geteuid();
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != self) continue;
    // unlinkat removes a name, never what a link there points at.
    if (::unlinkat(dfd.get(), name.c_str(), 0) == 0) {
      out.removed.push_back(shown_dir + name);
    } else if (errno != ENOENT) {
      out.errors.push_back(SystemError("remove", shown_dir + name, errno, ErrorKind::kIO));
    }
  }
  return out;
}

bool FileIsExists(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string GetExecuteFileDirectory() {
  // Started without any argument (not even the program path), the program
  // path counts as empty: its directory is ".", which is the working directory.
  const auto& args = ProgramArguments();
  std::string_view program = args.empty() ? std::string_view() : std::string_view(args.front());
  std::string dir = DirPart(program);
  if (dir.front() == '/') return dir;
  std::string wd = WorkingDirectory();
  if (wd.empty()) return "";
  return CleanPath(wd + "/" + dir);
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t cut = path.find_last_of("/\\");
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  return std::string(path);
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) {
  std::string base = PathBase(path);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

std::expected<void, Error> WriteFileAtomically(FileEnv& env, const std::string& path, std::string_view content,
                                               mode_t mode) {
  const std::string pattern = path + ".tmp-XXXXXX";
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(SystemError("create", pattern, ENOENT, ErrorKind::kIO));
  }
  // The temporary file is made exclusively under a random name: a name
  // taken by anything, a planted link included, is never opened, and the
  // file starts as 0600 until it holds the whole content.
  auto made = env.NewTempFile(path);
  if (!made) return std::unexpected(SystemError("create", pattern, made.error(), ErrorKind::kIO));
  WritableFile& file = **made;
  const std::string tmp = file.name();
  auto fail = [&env, &tmp](const char* op, int err) {
    (void)env.Remove(tmp);
    return std::unexpected(SystemError(op, tmp, err, ErrorKind::kIO));
  };
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto n = file.Write(rest.data(), rest.size());
    if (!n || *n == 0) return fail("write", n ? EIO : n.error());
    rest.remove_prefix(*n);
  }
  if (auto done = file.Chmod(mode); !done) return fail("chmod", done.error());
  if (auto done = file.Sync(); !done) return fail("fsync", done.error());
  // A file system may report a failed write only when the file is closed.
  if (auto done = file.Close(); !done) return fail("close", done.error());
  if (auto done = env.Rename(tmp, path); !done) {
    (void)env.Remove(tmp);
    return std::unexpected(
        Error{"rename " + tmp + " to " + path + ": " + SystemText(done.error()), ErrorKind::kIO});
  }
  // The rename itself must reach the disk.
  (void)env.SyncDir(DirPart(path));
  return {};
}

std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  return WriteFileAtomically(RealFileEnv(), path, content, mode);
}

void WriteAll(int fd, std::span<const std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  }
  iovec* next = iov.data();
  int count = static_cast<int>(iov.size());
  while (count > 0) {
    ssize_t n = ::writev(fd, next, std::min(count, IOV_MAX));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    while (count > 0 && static_cast<size_t>(n) >= next->iov_len) {
      n -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + n;
      next->iov_len -= static_cast<size_t>(n);
    }
  }
}

std::expected<std::size_t, Error> ReadFileAt(int fd, off_t offset, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(Error{std::strerror(errno), ErrorKind::kIO});
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

std::expected<void, Error> CopyFileBytes(int in, off_t offset, std::size_t size, int out) {
  const auto failed = [](const char* call, int err) {
    return std::unexpected(Error{std::string(call) + ": " + std::strerror(err), ErrorKind::kIO});
  };
  const auto ended = [] { return std::unexpected(Error{"the file ended early", ErrorKind::kIO}); };
  // Writes all `n` bytes to `out`: 0, or the reason it could not.
  const auto write_bytes = [out](const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(out, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? errno : EIO;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return 0;
  };
  constexpr std::size_t kStep = std::size_t{1} << 30;
  // In the kernel: no byte passes through this process. A file opened for
  // appending refuses both calls (EBADF, EINVAL); so do older kernels and
  // some file systems (ENOSYS, EXDEV, EOPNOTSUPP).
  const auto in_kernel_refused = [](int err) {
    return err == EBADF || err == EINVAL || err == ENOSYS || err == EXDEV || err == EOPNOTSUPP;
  };
  for (bool copy_range : {true, false}) {
    while (size > 0) {
      loff_t from = offset;
      const ssize_t n = copy_range ? ::copy_file_range(in, &from, out, nullptr, std::min(size, kStep), 0)
                                   : ::sendfile(out, in, &from, std::min(size, kStep));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (in_kernel_refused(errno)) break;
        return failed(copy_range ? "copy_file_range" : "sendfile", errno);
      }
      if (n == 0) return ended();
      offset += n;
      size -= static_cast<std::size_t>(n);
    }
    if (size == 0) return {};
  }
  // Mapped, the file's pages are written from where they are: one copy in
  // place of a read into a buffer and a write out of it. Only what the file
  // holds is mapped (a page past its end would be a SIGBUS).
  struct stat st {};
  if (::fstat(in, &st) != 0) return failed("fstat", errno);
  if (st.st_size < offset || static_cast<std::size_t>(st.st_size - offset) < size) return ended();
  const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kWindow = std::size_t{4} << 20;  // mapped pages count as resident
  while (size > 0) {
    const off_t start = offset / page * page;
    const std::size_t skip = static_cast<std::size_t>(offset - start);
    const std::size_t len = std::min(size, kWindow);
    void* map = ::mmap(nullptr, skip + len, PROT_READ, MAP_SHARED, in, start);
    if (map == MAP_FAILED) break;
    (void)::madvise(map, skip + len, MADV_SEQUENTIAL);
    const int err = write_bytes(static_cast<const char*>(map) + skip, len);
    ::munmap(map, skip + len);
    if (err != 0) return failed("write", err);
    offset += static_cast<off_t>(len);
    size -= len;
  }
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  while (size > 0) {
    auto n = ReadFileAt(in, offset, buffer.get(), std::min(size, kBuffer));
    if (!n) return std::unexpected(Error{"read: " + n.error().message, ErrorKind::kIO});
    if (*n == 0) return ended();
    if (const int err = write_bytes(buffer.get(), *n); err != 0) return failed("write", err);
    offset += static_cast<off_t>(*n);
    size -= *n;
  }
  return {};
}

}  // namespace websrv

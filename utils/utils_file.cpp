// File and path helpers. Paths are byte texts; nothing here converts
// character sets or resolves symbolic links, except where stat follows them.
#include "utils/utils_file.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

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

}  // namespace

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

}  // namespace websrv

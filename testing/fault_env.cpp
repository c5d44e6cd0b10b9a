// The fault-injecting FileEnv of the tests.
#include "testing/fault_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace websrv::testing {
namespace {

const char* OpName(FaultFileEnv::Op op) {
  using Op = FaultFileEnv::Op;
  switch (op) {
    case Op::kCreate: return "create";
    case Op::kWrite: return "write";
    case Op::kChmod: return "chmod";
    case Op::kSync: return "sync";
    case Op::kClose: return "close";
    case Op::kRename: return "rename";
    case Op::kRemove: return "remove";
    case Op::kSyncDir: return "syncdir";
    case Op::kCreateSpool: return "create spool";
    case Op::kSpoolWrite: return "spool write";
    case Op::kOpenLock: return "open lock";
    case Op::kAny: break;
  }
  return "any";
}

bool Matches(FaultFileEnv::Op want, const std::string& prefix, FaultFileEnv::Op op, const std::string& name) {
  return (want == FaultFileEnv::Op::kAny || want == op) && name.starts_with(prefix);
}

// A directory's name as SyncDir and DirectoryOf compare them.
std::string Normal(const std::string& dir) {
  std::string s = std::filesystem::path(dir.empty() ? "." : dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string DirectoryOf(const std::string& path) {
  return Normal(std::filesystem::path(path).parent_path().string());
}

// The regular file at `path` (a link is not followed) with its mode; none
// for anything else.
std::optional<std::pair<std::string, mode_t>> ReadRegular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::pair(std::move(content), static_cast<mode_t>(st.st_mode & 07777));
}

// The disk after the power came back: `path` holds `content`.
void PutBack(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, mode);
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// A file made through the env: a named one (a temporary file of an atomic
// write), whose bytes and syncs are kept in its node, or an unnamed one (a
// spool), whose writes only pass the faults.
class FaultFileEnv::File final : public WritableFile {
 public:
  File(FaultFileEnv& env, std::unique_ptr<WritableFile> base, std::string name, std::optional<std::size_t> node,
       int generation)
      : env_(env), base_(std::move(base)), name_(std::move(name)), node_(node), generation_(generation) {}

  const std::string& name() const override { return name_; }
  int fd() const override { return base_ ? base_->fd() : -1; }

  std::expected<std::size_t, int> Write(const char* p, std::size_t n) override {
    std::unique_lock lock(env_.mu_);
    if (!node_) {
      const Verdict v = env_.Decide(Op::kSpoolWrite, name_, "", std::nullopt);
      if (v.err != 0) return std::unexpected(v.err);
      lock.unlock();
      return base_->Write(p, n);
    }
    const Verdict v = env_.Decide(Op::kWrite, name_, "", generation_);
    if (v.dead) return n;
    if (v.err != 0) return std::unexpected(v.err);
    auto written = base_->Write(p, n);
    if (written) env_.nodes_[*node_].content.append(p, *written);
    return written;
  }

  std::expected<void, int> Chmod(mode_t mode) override {
    if (!node_) return base_->Chmod(mode);
    std::scoped_lock lock(env_.mu_);
    const Verdict v = env_.Decide(Op::kChmod, name_, "", generation_);
    if (v.dead) return {};
    if (v.err != 0) return std::unexpected(v.err);
    auto done = base_->Chmod(mode);
    if (done) env_.nodes_[*node_].mode = mode;
    return done;
  }

  std::expected<void, int> Sync() override {
    if (!node_) return base_->Sync();
    std::scoped_lock lock(env_.mu_);
    const Verdict v = env_.Decide(Op::kSync, name_, "", generation_);
    if (v.dead) return {};
    if (v.err != 0) return std::unexpected(v.err);
    auto done = base_->Sync();
    if (done) env_.nodes_[*node_].synced = env_.nodes_[*node_].content;
    return done;
  }

  std::expected<void, int> Close() override {
    if (!node_) return base_->Close();
    std::scoped_lock lock(env_.mu_);
    const Verdict v = env_.Decide(Op::kClose, name_, "", generation_);
    // The descriptor goes whatever comes of it, as with the system's close.
    auto done = base_ ? base_->Close() : std::expected<void, int>();
    if (v.dead) return {};
    if (v.err != 0) return std::unexpected(v.err);
    return done;
  }

 private:
  FaultFileEnv& env_;
  const std::unique_ptr<WritableFile> base_;  // null for a file made dead
  const std::string name_;
  const std::optional<std::size_t> node_;  // none: an unnamed file
  const int generation_;                   // env_.generation_ when it was made
};

FaultFileEnv::FaultFileEnv(FileEnv& base) : base_(base) {}

void FaultFileEnv::Inject(Fault fault) {
  std::scoped_lock lock(mu_);
  if (fault.count != 0) faults_.push_back(std::move(fault));
}

void FaultFileEnv::ClearFaults() {
  std::scoped_lock lock(mu_);
  faults_.clear();
  kill_points_.clear();
}

void FaultFileEnv::SetDiskFull(bool full) {
  std::scoped_lock lock(mu_);
  disk_full_ = full;
}

void FaultFileEnv::KillAt(Op op, int skip, std::string path) {
  std::scoped_lock lock(mu_);
  kill_points_.push_back(Point{op, skip, std::move(path)});
}

void FaultFileEnv::Kill() {
  std::scoped_lock lock(mu_);
  KillLocked();
}

std::optional<std::string> FaultFileEnv::Kill(const std::string& path) {
  std::scoped_lock lock(mu_);
  KillLocked();
  return DurableLocked(path);
}

bool FaultFileEnv::Killed() const {
  std::scoped_lock lock(mu_);
  return dead_;
}

void FaultFileEnv::Restart() {
  std::scoped_lock lock(mu_);
  if (!dead_) return;
  dead_ = false;
  ++generation_;
  Note("restart");
}

std::optional<std::string> FaultFileEnv::Durable(const std::string& path) const {
  std::scoped_lock lock(mu_);
  return DurableLocked(path);
}

std::vector<std::string> FaultFileEnv::Operations() const {
  std::scoped_lock lock(mu_);
  return log_;
}

int FaultFileEnv::Count(Op op) const {
  std::scoped_lock lock(mu_);
  if (op != Op::kAny) {
    auto it = counts_.find(op);
    return it == counts_.end() ? 0 : it->second;
  }
  int all = 0;
  for (const auto& [kind, n] : counts_) all += n;
  return all;
}

std::expected<std::unique_ptr<WritableFile>, int> FaultFileEnv::NewTempFile(const std::string& path) {
  std::scoped_lock lock(mu_);
  const std::string pattern = path + ".tmp-XXXXXX";
  const Verdict v = Decide(Op::kCreate, pattern, "", std::nullopt);
  if (v.dead) return std::make_unique<File>(*this, nullptr, pattern, NewNode({}), generation_);
  if (v.err != 0) return std::unexpected(v.err);
  auto made = base_.NewTempFile(path);
  if (!made) return std::unexpected(made.error());
  const std::size_t node = NewNode({});
  // A new name: durable only once its directory is synced.
  names_[(*made)->name()].now = node;
  std::string name = (*made)->name();
  return std::make_unique<File>(*this, std::move(*made), std::move(name), node, generation_);
}

std::expected<std::unique_ptr<WritableFile>, int> FaultFileEnv::NewUnnamedFile(const std::string& dir) {
  {
    std::scoped_lock lock(mu_);
    const Verdict v = Decide(Op::kCreateSpool, dir, "", std::nullopt);
    if (v.err != 0) return std::unexpected(v.err);
  }
  auto made = base_.NewUnnamedFile(dir);
  if (!made) return std::unexpected(made.error());
  return std::make_unique<File>(*this, std::move(*made), dir, std::nullopt, 0);
}

std::expected<void, int> FaultFileEnv::Rename(const std::string& from, const std::string& to) {
  std::scoped_lock lock(mu_);
  const Verdict v = Decide(Op::kRename, from, " to " + to, std::nullopt);
  if (v.dead) return {};
  if (v.err != 0) return std::unexpected(v.err);
  Name& source = Touch(from);
  Name& target = Touch(to);
  auto done = base_.Rename(from, to);
  if (done && from != to) {
    target.now = source.now;
    source.now.reset();
  }
  return done;
}

std::expected<void, int> FaultFileEnv::Remove(const std::string& path) {
  std::scoped_lock lock(mu_);
  const Verdict v = Decide(Op::kRemove, path, "", std::nullopt);
  if (v.dead) return {};
  if (v.err != 0) return std::unexpected(v.err);
  Name& name = Touch(path);
  auto done = base_.Remove(path);
  if (done) name.now.reset();
  return done;
}

std::expected<void, int> FaultFileEnv::SyncDir(const std::string& dir) {
  std::scoped_lock lock(mu_);
  const Verdict v = Decide(Op::kSyncDir, dir, "", std::nullopt);
  if (v.dead) return {};
  if (v.err != 0) return std::unexpected(v.err);
  auto done = base_.SyncDir(dir);
  if (!done) return done;
  const std::string synced = Normal(dir);
  for (auto& [path, name] : names_) {
    if (DirectoryOf(path) == synced) name.durable = name.now;
  }
  return done;
}

std::expected<int, int> FaultFileEnv::OpenLockFile(const std::string& path) {
  {
    std::scoped_lock lock(mu_);
    const Verdict v = Decide(Op::kOpenLock, path, "", std::nullopt);
    if (v.err != 0) return std::unexpected(v.err);
  }
  return base_.OpenLockFile(path);
}

FaultFileEnv::Verdict FaultFileEnv::Decide(Op op, const std::string& name, const std::string& detail,
                                           std::optional<int> generation) {
  ++counts_[op];
  std::string text = std::string(OpName(op)) + " " + name + detail;
  // The process's own: its spools, which vanish with it, and its lock.
  const bool own = op == Op::kCreateSpool || op == Op::kSpoolWrite || op == Op::kOpenLock;
  if (generation && *generation != generation_) {
    Note(text + " (dead)");
    return Verdict{.dead = true};
  }
  if (!dead_) {
    bool kill = false;
    for (auto it = kill_points_.begin(); it != kill_points_.end();) {
      if (!Matches(it->op, it->path, op, name)) {
        ++it;
      } else if (it->skip > 0) {
        --it->skip;
        ++it;
      } else if (!kill) {
        kill = true;
        it = kill_points_.erase(it);
      } else {
        ++it;
      }
    }
    if (kill) KillLocked();
  }
  if (dead_) {
    Note(text + " (dead)");
    return own ? Verdict{} : Verdict{.dead = true};
  }
  int err = 0;
  for (auto& fault : faults_) {
    if (!Matches(fault.op, fault.path, op, name)) continue;
    if (fault.skip > 0) {
      --fault.skip;
      continue;
    }
    if (err == 0) {
      err = fault.err;
      if (fault.count > 0) --fault.count;
    }
  }
  std::erase_if(faults_, [](const Fault& f) { return f.count == 0; });
  if (err == 0 && disk_full_ && (op == Op::kWrite || op == Op::kSpoolWrite)) err = ENOSPC;
  Note(err != 0 ? text + ": " + std::strerror(err) : text);
  return Verdict{.err = err};
}

void FaultFileEnv::KillLocked() {
  if (dead_) return;
  for (auto& [path, name] : names_) {
    const std::optional<std::size_t> keep = name.durable;
    const bool as_it_stands = keep == name.now && (!keep || nodes_[*keep].content == nodes_[*keep].synced);
    if (!as_it_stands) {
      if (keep) {
        PutBack(path, nodes_[*keep].synced, nodes_[*keep].mode);
      } else {
        ::unlink(path.c_str());
      }
    }
    name.now = keep;
    if (keep) nodes_[*keep].content = nodes_[*keep].synced;
  }
  dead_ = true;
  ++generation_;
  Note("kill");
}

void FaultFileEnv::Note(std::string text) { log_.push_back(std::move(text)); }

std::size_t FaultFileEnv::NewNode(Node node) {
  nodes_.push_back(std::move(node));
  return nodes_.size() - 1;
}

FaultFileEnv::Name& FaultFileEnv::Touch(const std::string& path) {
  auto it = names_.find(path);
  if (it != names_.end()) return it->second;
  // Seen for the first time: what the disk holds is durable.
  Name name;
  if (auto file = ReadRegular(path)) {
    name.now = name.durable = NewNode(Node{file->first, file->first, file->second});
  }
  return names_.emplace(path, name).first->second;
}

std::optional<std::string> FaultFileEnv::DurableLocked(const std::string& path) const {
  auto it = names_.find(path);
  if (it == names_.end()) {
    auto file = ReadRegular(path);
    if (!file) return std::nullopt;
    return std::move(file->first);
  }
  if (!it->second.durable) return std::nullopt;
  return nodes_[*it->second.durable].synced;
}

}  // namespace websrv::testing

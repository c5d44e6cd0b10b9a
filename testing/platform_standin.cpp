// Starts, controls and reads the records of testing/platform_standin.py.
#include "testing/platform_standin.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "MyProj/wrapper/json_quote.h"
#include "testing/test_io.h"

extern char** environ;

namespace websrv::testing {
namespace {

namespace fs = std::filesystem;

const char kPython[] = "/usr/bin/python3";
const char kScript[] = WEBSRV_TESTING_DIR "/platform_standin.py";

// An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so after success
// `pattern` holds the name of the created directory.
std::expected<std::string, Error> MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/websrv-standin-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(Error{"mkdtemp " + pattern + ": " + std::strerror(errno)});
  }
  return pattern;
}

// Ties the release of the spawn actions to the scope, so that each return from SpawnScript frees
// them.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Starts /usr/bin/python3 with the stand-in script and `args`; its standard
// output and error are appended to `log`.
std::expected<pid_t, Error> SpawnScript(const std::vector<std::string>& args,
                                        const std::string& log) {
  // `all` owns the texts and argv only points into them. It is filled completely before the
  // pointers are taken, because a later reallocation would leave them dangling.
  std::vector<std::string> all = {kPython, kScript};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode matters because the certificate runs and the server share one log. Descriptor 2 is
  // duplicated from 1 afterwards, so this open has to come first.
  posix_spawn_file_actions_addopen(&fa.actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&fa.actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kPython, &fa.actions, nullptr, argv.data(), environ);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) return std::unexpected(Error{std::string("posix_spawn ") + kPython + ": " + std::strerror(rc)});
  return pid;
}

// Blocks until the script ends; death by a signal counts as failure just like a non-zero exit
// status. `args` must not be empty, since its first element names the step in the error.
std::expected<void, Error> RunScript(const std::vector<std::string>& args, const std::string& log) {
  auto pid = SpawnScript(args, log);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(Error{"platform_standin.py " + args.front() + " failed: " + ReadWholeFile(log)});
  }
  return {};
}

// Adds only the fields that are set, each named with the prefix: status 500 with prefix "token"
// appends "token_status":500. `out` must already start with "{", because a length above 1 is what
// tells that a comma is needed.
void AppendAnswer(std::string& out, const char* prefix, const StandInAnswer& a) {
  auto field = [&](const char* name, const std::string& value) {
    out += out.size() > 1 ? "," : "";
    out += std::string("\"") + prefix + "_" + name + "\":" + value;
  };
  // The optional fields are written whenever they hold a value, even 0 or an empty text, whereas
  // the plain durations below count as unset at 0.
  if (a.body) field("body", JsonQuote(*a.body));
  if (a.status) field("status", std::to_string(*a.status));
  if (a.cut) field("cut", std::to_string(*a.cut));
  if (a.close) field("close", "true");
  if (a.delay_seconds > 0) field("delay", std::to_string(a.delay_seconds));
  if (a.silent) field("silent", "true");
  if (a.drip_seconds > 0) field("drip", std::to_string(a.drip_seconds));
  if (a.endless) field("endless", "true");
  if (a.hold_until_uploads) field("hold_until_uploads", std::to_string(*a.hold_until_uploads));
  if (!a.headers.empty()) {
    // Headers become a list of pairs rather than an object, so order and repeated names survive:
    // [["A","1"],["A","2"]].
    std::string list = "[";
    for (const auto& [name, value] : a.headers) {
      list += (list.size() > 1 ? ",[" : "[") + JsonQuote(name) + "," + JsonQuote(value) + "]";
    }
    field("headers", list + "]");
  }
}

// A reader for the records the stand-in writes: JSON with ASCII escapes in
// which every text is the request's bytes read as ISO-8859-1.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // string, or the number's digits
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // A missing name yields a shared null value instead of an error, so lookups can be chained: its
  // text and items are empty and its Int() is 0.
  const Json& operator[](const std::string& name) const {
    static const Json none;
    auto it = members.find(name);
    return it == members.end() ? none : it->second;
  }
  // Conversion stops at the first character that is not part of an integer, so "12.5" gives 12.
  // Empty or out-of-range text leaves 0.
  std::int64_t Int() const {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
  }
};

// Recursive descent over a view of the text, which must outlive the reader. An empty optional
// means malformed input and is passed up through every level; pos_ only moves forward and never
// passes the end.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : s_(s) {}

  std::optional<Json> ReadDocument() {
    auto v = Value();
    Blank();
    // Anything but blanks after the value makes the whole document invalid.
    if (!v || pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // strchr also finds the terminating zero of its list, so a zero byte in the input has to be
  // excluded separately.
  void Blank() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) != nullptr && s_[pos_] != 0) ++pos_;
  }
  bool Eat(char c) {
    Blank();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Leaves the position alone when the word does not match, so that Value can try one word after
  // another.
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          unsigned cp = 0;
          if (pos_ + 4 > s_.size()) return std::nullopt;
          auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, cp, 16);
          if (r.ptr != s_.data() + pos_ + 4) return std::nullopt;
          pos_ += 4;
          if (cp < 0x100) {
            out += static_cast<char>(cp);  // one byte of the ISO-8859-1 view
          } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          break;
        }
        default: out += e; break;  // '"', '\\', '/'
      }
    }
    return std::nullopt;
  }

  std::optional<Json> Value() {
    Blank();
    if (pos_ >= s_.size()) return std::nullopt;
    Json v;
    char c = s_[pos_];
    if (c == '"') {
      auto s = String();
      if (!s) return std::nullopt;
      v.kind = Json::kString;
      v.text = std::move(*s);
    } else if (c == '[') {
      ++pos_;
      v.kind = Json::kArray;
      // The empty array is handled before the loop, which demands a value after each comma; "[1,]"
      // is therefore refused.
      if (Eat(']')) return v;
      do {
        auto item = Value();
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      } while (Eat(','));
      if (!Eat(']')) return std::nullopt;
    } else if (c == '{') {
      ++pos_;
      v.kind = Json::kObject;
      if (Eat('}')) return v;
      do {
        auto name = String();
        if (!name || !Eat(':')) return std::nullopt;
        auto item = Value();
        if (!item) return std::nullopt;
        // emplace keeps the first value when a name occurs twice.
        v.members.emplace(std::move(*name), std::move(*item));
      } while (Eat(','));
      if (!Eat('}')) return std::nullopt;
    } else if (Word("true") || Word("false")) {
      // Only the kind is recorded, not which of the two words was read.
      v.kind = Json::kBool;
    } else if (Word("null")) {
      v.kind = Json::kNull;
    } else {
      size_t start = pos_;
      while (pos_ < s_.size() && std::strchr("+-0123456789.eE", s_[pos_]) != nullptr && s_[pos_] != 0) ++pos_;
      // No number character at all means that no kind of value starts here; this also rejects
      // stray punctuation.
      if (pos_ == start) return std::nullopt;
      v.kind = Json::kNumber;
      v.text = std::string(s_.substr(start, pos_ - start));
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Folds ASCII letters only, independent of the locale. Texts of different length compare unequal
// because both end iterators are passed.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// Returns repeated headers as separate values, in the order of the record.
std::vector<std::string> StandInRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) out.push_back(v);
  }
  return out;
}

std::expected<std::unique_ptr<PlatformStandIn>, Error> PlatformStandIn::Start(Options options) {
  auto dir = MakeTempDir();
  if (!dir) return std::unexpected(dir.error());
  // From here on the object owns the directory, so each early return below cleans up through the
  // destructor.
  std::unique_ptr<PlatformStandIn> s(new PlatformStandIn(*dir));
  s->token_ = s->start_token_ = options.token;
  const std::string log = *dir + "/standin.log";
  const std::string certs = *dir + "/certs";

  std::vector<std::string> make = {"make-certs", certs};
  if (options.expired) make.push_back("--expired");
  if (options.wrong_host) make.push_back("--wrong-host");
  if (auto made = RunScript(make, log); !made) return std::unexpected(made.error());
  s->ca_file_ = certs + "/ca.pem";
  if (options.foreign_ca) {
    // A second, unrelated CA: the one the client is told to trust.
    if (auto made = RunScript({"make-certs", *dir + "/foreign"}, log); !made) {
      return std::unexpected(made.error());
    }
    // The server still presents the certificate from `certs`, so a client that trusts this file
    // cannot verify it.
    s->ca_file_ = *dir + "/foreign/ca.pem";
  }

  const std::string port_file = *dir + "/port";
  // Port 0 leaves the choice of a free port to the system; the number comes back through the port
  // file.
  auto pid = SpawnScript({"serve", "--cert", certs + "/server.pem", "--key", certs + "/server.key",
                          "--port", "0", "--port-file", port_file, "--record-dir", *dir + "/records",
                          "--control-file", *dir + "/control.json", "--token", options.token,
                          "--exit-with-parent"},
                         log);
  if (!pid) return std::unexpected(pid.error());
  // Stored before the wait, so that the destructor also stops the child when the start times out.
  s->pid_ = *pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (true) {
    std::string text = ReadWholeFile(port_file);
    int port = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), port);
    // Text without a leading number fails the conversion, and polling goes on.
    if (r.ec == std::errc() && port > 0) {
      s->port_ = port;
      return s;
    }
    int status = 0;
    if (waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      // The child has just been reaped and its id may be reused, so Stop must not signal it.
      s->pid_ = -1;
      return std::unexpected(Error{"platform stand-in exited at start: " + ReadWholeFile(log)});
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(Error{"platform stand-in did not start within 30 s: " + ReadWholeFile(log)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PlatformStandIn::~PlatformStandIn() {
  // The child has to be gone first, or it could still write into the directory while it is being
  // removed.
  Stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Does nothing once the child is gone, so calling it again, or before the destructor, is harmless.
// SIGTERM gets 5 s to work before SIGKILL follows.
void PlatformStandIn::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // With WNOHANG, 0 means still running; the child's id means that it has exited and been reaped.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string PlatformStandIn::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string PlatformStandIn::log() const { return ReadWholeFile(dir_ + "/standin.log"); }

std::vector<StandInRequest> PlatformStandIn::requests(bool with_bodies) const {
  const std::string records = dir_ + "/records";
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code overload a missing directory gives an empty loop, hence no requests,
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting by file name makes the result repeatable.
  std::sort(names.begin(), names.end());

  std::vector<StandInRequest> out;
  for (const auto& name : names) {
    auto doc = JsonReader(ReadWholeFile(name)).ReadDocument();
    if (!doc || doc->kind != Json::kObject) {
      // Marks the running test as failed but still returns the readable records.
      ADD_FAILURE() << "unreadable stand-in record " << name;
      continue;
    }
    const Json& d = *doc;
    StandInRequest r;
    r.seq = static_cast<int>(d["seq"].Int());
    r.method = d["method"].text;
    r.path = d["path"].text;
    for (const auto& h : d["headers"].items) {
      if (h.items.size() == 2) r.headers.emplace_back(h.items[0].text, h.items[1].text);
    }
    r.connection = static_cast<int>(d["connection"].Int());
    r.body_path = records + "/" + d["body_file"].text;
    r.body_size = d["body_size"].Int();
    if (with_bodies) r.body = ReadWholeFile(r.body_path);
    out.push_back(std::move(r));
  }
  return out;
}

// Counts distinct connection ids: 3, 1, 3 sorts to 1, 3, 3, and unique leaves two.
int PlatformStandIn::connection_count() const {
  std::vector<int> ids;
  for (const auto& r : requests(false)) ids.push_back(r.connection);
  std::sort(ids.begin(), ids.end());
  return static_cast<int>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

// Waits for at least `n` requests whose path matches exactly. The records are read before the
// clock is checked, so even a zero timeout looks once.
bool PlatformStandIn::WaitForRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto all = requests(false);
    const auto seen = std::count_if(all.begin(), all.end(), [&](const StandInRequest& r) { return r.path == path; });
    if (static_cast<size_t>(seen) >= n) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void PlatformStandIn::SetToken(std::string token) {
  token_ = std::move(token);
  WriteControl();
}

void PlatformStandIn::SetTokenAnswer(StandInAnswer answer) {
  token_answer_ = std::move(answer);
  WriteControl();
}

void PlatformStandIn::SetUploadAnswer(StandInAnswer answer) {
  upload_answer_ = std::move(answer);
  WriteControl();
}

void PlatformStandIn::ResetAnswers() {
  // Goes back to the token given to Start, whatever SetToken has put in place since.
  token_ = start_token_;
  token_answer_ = {};
  upload_answer_ = {};
  WriteControl();
}

// Writes the complete state each time, so changing one answer keeps the token and the other
// answer. With default answers and token "abc" the file is {"token":"abc"}.
void PlatformStandIn::WriteControl() {
  std::string json = "{";
  json += "\"token\":" + JsonQuote(token_);
  AppendAnswer(json, "token", token_answer_);
  AppendAnswer(json, "upload", upload_answer_);
  json += "}";
  // Written beside and renamed, so the stand-in never reads half a file.
  const std::string path = dir_ + "/control.json";
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << json;
    // Flushing brings out write errors before the rename; on failure the previous control file
    // stays in force.
    if (!out.flush()) {
      ADD_FAILURE() << "cannot write " << path << ".tmp";
      return;
    }
  }
  std::error_code ec;
  fs::rename(path + ".tmp", path, ec);
  if (ec) ADD_FAILURE() << "cannot rename to " << path << ": " << ec.message();
}

}  // namespace websrv::testing

// The delivery state file.
#include "websrv/delivery_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "MyProj/wrapper/supervalue.h"
#include "utils/utils_file.h"
#include "websrv/site_run.h"

namespace websrv {
namespace {

constexpr std::int64_t kVersion = 1;

std::unexpected<Error> SystemError(const std::string& what, const std::string& path, int err) {
  return std::unexpected(Error{what + " " + path + ": " + std::strerror(err), ErrorKind::kIO});
}

std::optional<std::int64_t> Integer(const SuperValue& entry, std::string_view name) {
  auto v = entry.ValueByName(name);
  if (!v || v->IsString() || v->IsObject() || v->IsArray()) return std::nullopt;
  const std::string text = v->ValueText();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A member that is absent and one that is not a string both give none. FromJson therefore refuses
// an entry whose key text has another type, but silently drops such a lastError.
std::optional<std::string> Text(const SuperValue& entry, std::string_view name) {
  auto v = entry.ValueByName(name);
  if (!v || !v->IsString()) return std::nullopt;
  return v->ValueText();
}

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string CapStateText(std::string text) {
  if (text.size() <= kMaxStateTextBytes) return text;
  size_t cut = kMaxStateTextBytes - 3;
  // Back to the first byte of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

std::optional<StationState> DeliveryState::Find(const StationKey& key) const {
  auto it = stations_.find(key);
  if (it == stations_.end()) return std::nullopt;
  return it->second;
}

std::string DeliveryState::ToJson() const {
  SuperValue doc = NewSVObject();
  doc.SetKeyValue("version", kVersion);
  SuperValue list = NewSVObject();
  for (const auto& [key, st] : stations_) {
    SuperValue e = list.AppendObject();
    e.SetKeyValue("datasource", key.datasource);
    e.SetKeyValue("platformDatabase", key.platformDatabase);
    e.SetKeyValue("station", key.station);
    e.SetKeyValue("coveredUntil", st.coveredUntil);
    // For the operator reading the file; not read back.
    e.SetKeyValue("coveredUntilLocal", LocalDateTimeText(st.coveredUntil));
    e.SetKeyValue("lastAttempt", st.lastAttempt);
    if (st.lastError) e.SetKeyValue("lastError", *st.lastError);
    if (st.retryAt) e.SetKeyValue("retryAt", *st.retryAt);
    if (st.dueUntil) e.SetKeyValue("dueUntil", *st.dueUntil);
  }
  std::string out = "{\"version\":" + std::to_string(kVersion) + ",\"stations\":";
  out += stations_.empty() ? std::string("[]") : list.AsJSONString(true);
  out += "}\n";
  return out;
}

std::expected<DeliveryState, Error> DeliveryState::FromJson(std::string_view text) {
  auto parsed = ParseSVBytes(text);
  if (!parsed) {
    const TextPlace at = LineColumnAt(text, parsed.error().offset);
    return std::unexpected(Error{"not JSON (line " + std::to_string(at.line) + ", column " +
                                     std::to_string(at.column) + ": " + parsed.error().reason + ")",
                                 ErrorKind::kParse});
  }
  const SuperValue& doc = *parsed;
  auto bad = [](const std::string& why) { return std::unexpected(Error{why, ErrorKind::kParse}); };
  if (!doc.IsObject() || Integer(doc, "version") != kVersion) return bad("not a state file of version 1");
  auto list = doc.ValueByName("stations");
  if (!list || !list->IsArray()) return bad("\"stations\" must be an array");
  DeliveryState state;
  for (std::int64_t i = 0; i < list->Length(); ++i) {
    const SuperValue e = list->AsRecord(i);
    const std::string where = "\"stations\"[" + std::to_string(i) + "]";
    auto ds = Text(e, "datasource");
    auto db = Text(e, "platformDatabase");
    auto code = Text(e, "station");
    auto covered = Integer(e, "coveredUntil");
    if (!e.IsObject() || !ds || !db || !code || !covered) {
      return bad(where + " needs \"datasource\", \"platformDatabase\", \"station\" and \"coveredUntil\"");
    }
    StationState& st = state.stations_[StationKey{*ds, *db, *code}];
    st.coveredUntil = *covered;
    st.lastAttempt = Integer(e, "lastAttempt").value_or(0);
    st.lastError = Text(e, "lastError");
    st.retryAt = Integer(e, "retryAt");
    st.dueUntil = Integer(e, "dueUntil");
  }
  return state;
}

std::expected<DeliveryState, Error> DeliveryState::Load(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) {
    if (text.error().kind == ErrorKind::kNotFound) return DeliveryState{};
    return std::unexpected(text.error());
  }
  auto state = FromJson(*text);
  // FromJson sees only the text, so the path is added here. The error kind is passed on unchanged.
  if (!state) return std::unexpected(Error{path + ": " + state.error().message, state.error().kind});
  return state;
}

std::expected<void, Error> DeliveryState::Save(const std::string& path) const {
  return WriteFileAtomically(path, ToJson());
}

std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view content) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("create", tmp, errno);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SystemError("write", tmp, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SystemError("fsync", tmp, err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("rename", tmp, err);
  }
  // The rename itself must reach the disk.
  const std::string dir = Directory(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace websrv

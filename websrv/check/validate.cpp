// websrv-check -validate: the configuration as websrv reads it, checked with
// websrv's own readers and validators; nothing is connected to.
#include "websrv/check/validate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>

#include "MyProj/PrjConf/proj.conf.local.h"
#include "MyProj/PrjDBUtils/proj.dbconn.h"
#include "db-utils/connstring.h"
#include "utils/stdlog.h"
#include "utils/utils_file.h"
#include "websrv/check/config_file_errors.h"
#include "websrv/delivery/delivery.h"
#include "websrv/service/service_status.h"
#include "websrv/service/service.h"
#include "websrv/run/sites.h"
#include "websrv/service/twentyfourhours.h"

namespace websrv {
namespace {

// Every member of the application configuration that a part of websrv
// reads, as a path: "a.b" for member b of object a, "a[].b" for member b of
// the objects in array a. A new setting belongs here, or -validate reports
// it as unknown.
constexpr std::string_view kKnownMembers[] = {
    "dataPlatform",
    "dataPlatform.apiBase",
    "dataPlatform.appId",
    "dataPlatform.appSecret",
    "dataPlatform.appSecretFile",
    "dataPlatform.caFile",
    "dataPlatform.connectTimeoutSeconds",
    "dataPlatform.lowSpeedSeconds",
    "dataPlatform.tokenTimeoutSeconds",
    "dataPlatform.uploadTimeoutSeconds",
    "delivery",
    "delivery.catchUpHours",
    "delivery.lateHours",
    "delivery.stateFile",
    "log",
    "log.batch",
    "status",
    "status.metricsFile",
    "sites",
    "sites[].datasource",
    "sites[].stations",
    "sites[].scheduledStations",
    "sites[].platformDatabase",
    "sites[].platformHost",
};

// Longer names are cut in the messages: the file is the operator's, but a
// message stays one readable line.
constexpr size_t kMaxNameShown = 64;

std::string Shown(std::string_view name) {
  std::string cut(name.substr(0, kMaxNameShown));
  // Not in the middle of a UTF-8 sequence.
  while (cut.size() < name.size() && !cut.empty() && (static_cast<unsigned char>(name[cut.size()]) & 0xC0) == 0x80) {
    cut.pop_back();
  }
  return "\"" + stdlog::Escape(cut) + (cut.size() < name.size() ? "...\"" : "\"");
}

bool Known(std::string_view path) {
  return std::find(std::begin(kKnownMembers), std::end(kKnownMembers), path) != std::end(kKnownMembers);
}

// The known members below `parent` ("" for the top), by their own names.
std::vector<std::string_view> KnownBelow(std::string_view parent) {
  std::vector<std::string_view> names;
  for (std::string_view path : kKnownMembers) {
    if (parent.empty()) {
      if (path.find_first_of(".[") == std::string_view::npos) names.push_back(path);
    } else if (path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '.' &&
               path.substr(parent.size() + 1).find_first_of(".[") == std::string_view::npos) {
      names.push_back(path.substr(parent.size() + 1));
    }
  }
  return names;
}

// Edit distance, for "did you mean": names are short.
size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The known name that `name` most likely meant: at most two edits away,
// or the same but for case.
std::string_view Likely(std::string_view name, const std::vector<std::string_view>& known) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::string_view best;
  size_t best_distance = 3;
  for (std::string_view k : known) {
    const size_t d = lower(name) == lower(k) ? 0 : Distance(name, k);
    if (d < best_distance) best = k, best_distance = d;
  }
  return best;
}

// `shown` is the path for messages ("sites[1]"), `path` the one of
// kKnownMembers ("sites[]"), "" for the top.
void CheckMembers(const SuperValue& object, const std::string& shown, const std::string& path,
                  const std::string& file, MemberCheck& check) {
  std::vector<std::string>& problems = check.problems;
  // At the top a member websrv does not read takes nothing from websrv
  // (a comment, another program's section); inside its sections it is
  // almost surely a misspelt setting whose default is used in its place.
  std::vector<std::string>& unknown = path.empty() ? check.warnings : check.problems;
  const std::vector<std::string> names = object.MemberNames();
  const std::vector<std::string_view> known = KnownBelow(path);
  std::set<std::string> seen;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(names.size()); ++i) {
    const std::string& name = names[static_cast<size_t>(i)];
    const std::string where = shown.empty() ? Shown(name) : shown + "." + Shown(name);
    const std::string member_path = path.empty() ? name : path + "." + name;
    // A name with a "." is no path: websrv reads only nested members.
    if (name.find_first_of(".[]") != std::string::npos || !Known(member_path)) {
      std::string text = file + ": unknown member " + where;
      if (auto likely = Likely(name, known); !likely.empty()) text += " (did you mean \"" + std::string(likely) + "\"?)";
      unknown.push_back(text + "; websrv does not read it");
      continue;
    }
    if (!seen.insert(name).second) {
      problems.push_back(file + ": member " + where + " is given more than once; websrv reads only the first");
      continue;
    }
    const SuperValue value = object.AsRecord(i);
    if (value.IsObject()) {
      CheckMembers(value, where, member_path, file, check);
    } else if (value.IsArray() && !KnownBelow(member_path + "[]").empty()) {
      for (std::int64_t k = 0; k < value.Length(); ++k) {
        const SuperValue element = value.AsRecord(k);
        if (element.IsObject()) {
          CheckMembers(element, where + "[" + std::to_string(k) + "]", member_path + "[]", file, check);
        }
      }
    }
  }
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why websrv could not make a file in the directory of `path`; none when it can.
std::optional<std::string> NotWritable(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  return "the directory \"" + stdlog::Escape(dir) + "\" cannot be written: " + std::strerror(errno);
}

// The application configuration file that was loaded: the first candidate
// that exists and did not fail.
std::optional<std::string> LoadedAppConfigFile() {
  if (!AppConfig()) return std::nullopt;
  for (const auto& path : AppConfigCandidates()) {
    if (!FileIsExists(path)) continue;
    const auto& failed = AppConfigProblems();
    if (std::none_of(failed.begin(), failed.end(), [&](const AppConfigProblem& p) { return p.path == path; })) {
      return path;
    }
  }
  return std::nullopt;
}

void CheckDataSource(const std::string& id, ConfigCheck& check) {
  const std::string site = "site " + stdlog::Escape(id) + ": ";
  // Opened as the site run opens it: the driver and the connection string
  // are checked, the server is not contacted.
  auto opened = GetDBConnVarDBName(id);
  if (!opened) {
    check.problems.push_back(site + stdlog::Escape(opened.error().message));
    return;
  }
  auto record = LookupDatasource(id);
  if (!record) return;
  auto options = ParseConnectString(record->connectString);
  if (!options) return;  // GetDBConnVarDBName would have said so
  if (!options->tls_ca.empty()) {
    const int fd = ::open(options->tls_ca.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      check.problems.push_back(site + "option tlsCA: cannot read \"" + stdlog::Escape(options->tls_ca) +
                               "\": " + std::strerror(errno));
    } else {
      ::close(fd);
    }
  }
  if (!options->parse_time) {
    check.problems.push_back(site +
                             "the connection string lacks parseTime=true: the time column would not be read as a "
                             "time, and every record would carry the time -6795364578871");
  }
}

}  // namespace

int ConfigCheck::ExitStatus() const {
  if (!unreadable.empty()) return 2;
  return problems.empty() ? 0 : 1;
}

MemberCheck CheckAppConfigMembers(const SuperValue& config, const std::string& file) {
  MemberCheck check;
  if (!config.IsObject()) {
    check.problems.push_back(file + ": not a JSON object; websrv would use none of it");
    return check;
  }
  CheckMembers(config, "", "", file, check);
  return check;
}

std::vector<UnusableFile> UnusableAppConfigFiles() {
  std::vector<UnusableFile> files;
  std::vector<std::string> paths;
  for (const auto& failed : AppConfigProblems()) {
    UnusableFile file{.error = failed.error.message, .said = {}};
    if (failed.error.kind == ErrorKind::kParse) {
      if (auto plain = JsonErrorInEnglish(failed.path)) file.said.push_back(*plain);
    }
    files.push_back(std::move(file));
    paths.push_back(failed.path);
  }
  if (!files.empty()) files.back().said.push_back(WithoutAppConfigText(paths, LoadedAppConfigFile()));
  return files;
}

ConfigCheck CheckConfiguration(const std::expected<int, Error>& datasources, const EnvLookup& env) {
  ConfigCheck check;
  check.unreadable = UnusableAppConfigFiles();
  // Nothing of the operator's was read: what websrv would run with in its
  // place is not theirs to put right.
  const bool without_app_config = !AppConfig() && !check.unreadable.empty();
  if (auto file = LoadedAppConfigFile()) {
    check.read.push_back(*file);
    MemberCheck members = CheckAppConfigMembers(*AppConfig(), *file);
    for (auto& problem : members.problems) check.problems.push_back(std::move(problem));
    for (auto& warning : members.warnings) check.warnings.push_back(std::move(warning));
  } else {
    check.read.push_back("no application configuration file");
  }

  if (datasources) {
    check.read.push_back("datasource.config.json (" + std::to_string(*datasources) +
                         (*datasources == 1 ? " data source)" : " data sources)"));
  } else if (datasources.error().kind == ErrorKind::kNotFound) {
    check.problems.push_back(datasources.error().message);
  } else {
    UnusableFile file{.error = datasources.error().message, .said = {}};
    if (auto path = JsonErrorFile(datasources.error())) {
      if (auto plain = JsonErrorInEnglish(*path)) file.said.push_back(*plain);
    }
    check.unreadable.push_back(std::move(file));
  }
  if (without_app_config) return check;

  auto sites = SitesFromConfig(AppConfig());
  if (!sites) {
    check.problems.push_back(sites.error().message);
  } else {
    check.read.push_back(std::to_string(sites->size()) + (sites->size() == 1 ? " site" : " sites"));
    std::set<std::string> checked;
    for (const auto& site : *sites) {
      if (checked.insert(site.datasource).second) CheckDataSource(site.datasource, check);
    }
  }

  const DataPlatformSettings platform = DataPlatformSettingsFrom(AppConfig(), env);
  for (auto& problem : ValidateDataPlatformSettings(platform)) check.problems.push_back(std::move(problem));
  // Readable by others is a leak to know of, but no reason not to start.
  for (auto& warning : SecretFileWarnings(platform, sites ? *sites : std::vector<SiteRow>{})) {
    check.warnings.push_back(std::move(warning));
  }
  const DeliverySettings delivery = DeliverySettingsFrom(AppConfig(), &check.problems);
  (void)BatchSummaryFrom(AppConfig(), &check.problems);
  if (auto why = NotWritable(delivery.stateFile)) {
    check.warnings.push_back("delivery.stateFile \"" + stdlog::Escape(delivery.stateFile) + "\": " + *why +
                             "; websrv could not keep its delivery state");
  }
  if (const std::string metrics = MetricsFileFrom(AppConfig()); !metrics.empty()) {
    if (auto why = NotWritable(metrics)) {
      check.warnings.push_back("status.metricsFile \"" + stdlog::Escape(metrics) + "\": " + *why +
                               "; websrv could not write its metrics");
    }
  }
  return check;
}

}  // namespace websrv

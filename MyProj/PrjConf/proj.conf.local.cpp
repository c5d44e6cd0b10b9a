// Application configuration: the search over six candidate files and the
// process-wide document that the first loadable one gives.
#include "MyProj/PrjConf/proj.conf.local.h"

#include <utility>

#include "utils/initial.h"
#include "utils/logger.h"
#include "utils/utils_file.h"

namespace websrv {
namespace {

// Keeps the document and the list of failed candidates in two function-local statics, which the
// accessors hand out by reference and no lock guards. Both ways of reading go through ReadLogged,
// so a failure is logged in one place; ReloadConfigFromAFile stops there, while
// ReloadConfigFromLocalFromFile also writes the statics. The search calls the latter for one
// candidate after another until it returns true, and LoadConfigFromAnyWhere puts the outcome, even
// none, back in the store.
std::optional<SuperValue>& Stored() {
  static std::optional<SuperValue> config;
  return config;
}

std::vector<AppConfigProblem>& Problems() {
  static std::vector<AppConfigProblem> problems;
  return problems;
}

std::expected<SuperValue, Error> ReadLogged(const std::string& path) {
  auto doc = NewSVFromConfigFile(path);
  if (!doc) AppLogger().Errf("加载配置文件[%s]出现异常:%s", path, doc.error().message);
  return doc;
}

}  // namespace

const std::optional<SuperValue>& AppConfig() { return Stored(); }

const std::vector<AppConfigProblem>& AppConfigProblems() { return Problems(); }

void ResetAppConfigForTesting() {
  Stored().reset();
  Problems().clear();
}

std::vector<std::string> AppConfigCandidates() {
  const auto& args = ProgramArguments();
  // Without any argument there is no program name: the name part is empty
  // and the candidates still cover the shared file names.
  const std::string name = ExtractFileNameWithOutPathAndExt(args.empty() ? std::string() : args[0]);
  const std::string dir = GetExecuteFileDirectory();
  const std::string sep(PathSeparator);
  const std::string own = name + ".config.json";
  return {
      own,
      dir + sep + own,
      dir + sep + "app.config.json",
      dir + sep + "config" + sep + "app.config.json",
      "config" + sep + "app.config.json",
      "app.config.json",
  };
}

std::optional<SuperValue> ReloadConfigFromAFile(const std::string& path) {
  auto doc = ReadLogged(path);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

bool ReloadConfigFromLocalFromFile(const std::string& path) {
  if (!FileIsExists(path)) return false;
  auto doc = ReadLogged(path);
  if (!doc) {
    Problems().push_back(AppConfigProblem{path, std::move(doc.error())});
    return false;
  }
  // Assigned only after a successful read, so a failed candidate leaves the earlier document in
  // place.
  Stored() = std::move(*doc);
  AppLogger().Infof("加载配置文件成功:%s", path);
  return true;
}

std::optional<SuperValue> ReloadConfigFromLocal() {
  // Cleared once per search, not per candidate, so that failures add up in search order.
  Problems().clear();
  for (const auto& path : AppConfigCandidates()) {
    if (ReloadConfigFromLocalFromFile(path)) return Stored();
  }
  return std::nullopt;
}

std::optional<SuperValue> LoadConfigFromAnyWhere() {
  auto config = ReloadConfigFromLocal();
  // The search alone leaves an older document stored when no candidate loads; this assignment
  // replaces it with none.
  Stored() = config;
  return config;
}

}  // namespace websrv

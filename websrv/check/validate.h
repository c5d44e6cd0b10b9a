// The checks of websrv-check -validate: every configuration file and
// setting as websrv reads them, with websrv's own readers and validators,
// without connecting anywhere. systemd runs it before the service
// (ExecStartPre), so that a broken configuration keeps the service from
// starting and `systemctl status websrv` shows why.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "utils/error.h"
#include "websrv/platform/DataPlatformClient.h"

namespace websrv {

// A configuration file that is there but cannot be parsed or read.
struct UnusableFile {
  // The loader's line, e.g. "JSON解析异常, 文件:app.config.json, 第1行第30列:
  // 缺少键值分隔符：".
  std::string error;
  // What it means, in English: the JSON error in plain words
  // (JsonErrorInEnglish) and, for the application configuration, what
  // websrv would run with instead (WithoutAppConfigText).
  std::vector<std::string> said;
};

// What the checks found. Every text is one line; texts from the files are
// escaped, and no password or secret is ever quoted.
struct ConfigCheck {
  // Files that are there but cannot be parsed or read.
  std::vector<UnusableFile> unreadable;
  // Settings that websrv would not work with, e.g. `app.config.json:
  // unknown member "delivry" (did you mean "delivery"?)`,
  // "dataPlatform.appId must be 18 digits", "site quinmere: invalid DSN:
  // ...".
  std::vector<std::string> problems;
  // Worth knowing, but no reason not to start: a metrics file or state file
  // in a directory that websrv may not write, a top-level member that
  // websrv does not read, a secret file that others may read.
  std::vector<std::string> warnings;
  // What was read: "app.config.json", "datasource.config.json (3 data
  // sources)", "3 sites".
  std::vector<std::string> read;

  // 2 when a file cannot be parsed or read, else 1 when there are
  // problems, else 0.
  int ExitStatus() const;
};

// Checks the configuration that LoadConfigFromAnyWhere and
// LoadDataSourceConfigFromAnywhere have loaded (call both first;
// `datasources` is the result of the second), with the DATA_PLATFORM_*
// variables from `env`:
// - the application configuration files that could not be loaded
//   (AppConfigProblems), and the data source file's error, each with what
//   it means (UnusableFile::said). When no application configuration could
//   be read, that is all that is said of it: the settings websrv would then
//   run with (its built-in sites, the defaults) are not the operator's, and
//   the site table, the platform and delivery settings and the directories
//   below are not judged;
// - members of the application configuration that no part of websrv reads
//   (at the top level a warning, inside websrv's sections a problem), and
//   members given twice (only the first counts);
// - the site table (SitesFromConfig), the platform settings
//   (ValidateDataPlatformSettings), the delivery settings
//   (DeliverySettingsFrom);
// - per data source of the site table: that it is registered and opens as
//   the site run opens it (driver, connection string), that its tlsCA file
//   can be read, and that it asks for parseTime=true;
// - that the directories of the state file and the metrics file can be
//   written, and that no secret file (appSecretFile, the passwordFile of a
//   site's data source) is readable by others (warnings).
ConfigCheck CheckConfiguration(const std::expected<int, Error>& datasources, const EnvLookup& env = ProcessEnv);

// The application configuration files that could not be loaded
// (AppConfigProblems), each with what it means: the JSON error in English,
// and what websrv would run with instead (WithoutAppConfigText).
std::vector<UnusableFile> UnusableAppConfigFiles();

// What CheckAppConfigMembers found, one text per member.
struct MemberCheck {
  // Inside websrv's own sections ("dataPlatform", "delivery", "status",
  // "log", each entry of "sites"): a member that websrv does not read,
  // almost surely a typo, with the setting it most likely meant
  // (`app.config.json: unknown member "delivery"."catchUpHour" (did you
  // mean "catchUpHours"?); websrv does not read it`); anywhere: a member
  // given twice in one object; a document that is no JSON object.
  std::vector<std::string> problems;
  // A top-level member that websrv does not read ("_comment", "name", a
  // section of another program): nothing websrv would miss, so no reason
  // to keep it from starting; a misspelt section still shows its "did you
  // mean".
  std::vector<std::string> warnings;
};

// The members of the application configuration document `config`, read
// from `file`, that no part of websrv reads or that are given twice.
MemberCheck CheckAppConfigMembers(const SuperValue& config, const std::string& file);

}  // namespace websrv

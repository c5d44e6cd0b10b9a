// The application configuration loader: finds the application configuration
// file by a fixed search order, reads the first candidate that exists and
// parses, logs what it loaded (or why a candidate failed) and keeps the
// document as the process-wide application configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "utils/error.h"

namespace websrv {

// The process-wide application configuration: none until a candidate loads.
// Written only by the start-up thread, before any other thread exists; read
// afterwards. A SuperValue is not safe for concurrent reads, so readers copy
// what they need at start-up.
const std::optional<SuperValue>& AppConfig();

// A candidate that exists but could not be loaded, and why.
struct AppConfigProblem {
  std::string path;  // as AppConfigCandidates() gives it
  Error error;       // as ReloadConfigFromAFile logs it; never any text of the file
};

// The candidates that existed but could not be loaded during the last search
// (LoadConfigFromAnyWhere or ReloadConfigFromLocal), in search order: those
// tried before the one that loaded, or all present ones when none loaded.
// Empty before any search. Written and read like AppConfig.
const std::vector<AppConfigProblem>& AppConfigProblems();

// Runs ReloadConfigFromLocal and stores its result (document or none) in
// AppConfig; returns it.
std::optional<SuperValue> LoadConfigFromAnyWhere();

// Tries the candidates of AppConfigCandidates() in order with
// ReloadConfigFromLocalFromFile; returns the document of the first that loads,
// or none. A candidate that exists but cannot be loaded (not JSON, not a
// regular file, over 16 MiB, unreadable) is logged, kept in
// AppConfigProblems, and the search goes on.
std::optional<SuperValue> ReloadConfigFromLocal();

// Loads `path` into AppConfig when it exists and parses; logs
// "加载配置文件成功:<path>" at info level and returns true. A missing file
// gives false silently; a failed read gives false after the error line of
// ReloadConfigFromAFile and adds the path and error to AppConfigProblems.
bool ReloadConfigFromLocalFromFile(const std::string& path);

// Reads `path` with NewSVFromConfigFile; on failure logs
// "加载配置文件[<path>]出现异常:<error>" at error level and gives none. The
// error never shows text of the file: a parse failure reads
// "JSON解析异常, 文件:<path>, 第<L>行第<C>列: <reason>", the others are
// "配置文件(<path>)不是普通文件", "配置文件(<path>)超过16 MiB" and the
// system's "open <path>: ..." / "read <path>: ...".
std::optional<SuperValue> ReloadConfigFromAFile(const std::string& path);

// The six candidate paths, in search order, built from the program's first
// argument and its directory: <name>.config.json, <dir>/<name>.config.json,
// <dir>/app.config.json, <dir>/config/app.config.json, config/app.config.json,
// app.config.json.
std::vector<std::string> AppConfigCandidates();

// Forgets the stored configuration (tests only).
void ResetAppConfigForTesting();

}  // namespace websrv

// The application configuration loader: finds the application configuration
// file by a fixed search order, reads the first candidate that exists and
// parses, logs what it loaded (or why a candidate failed) and keeps the
// document as the process-wide application configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {

// The process-wide application configuration: none until a candidate loads.
// Written only by the start-up thread, before any other thread exists; read
// afterwards. A SuperValue is not safe for concurrent reads, so readers copy
// what they need at start-up.
const std::optional<SuperValue>& AppConfig();

// Runs ReloadConfigFromLocal and stores its result (document or none) in
// AppConfig; returns it.
std::optional<SuperValue> LoadConfigFromAnyWhere();

// Tries the candidates of AppConfigCandidates() in order with
// ReloadConfigFromLocalFromFile; returns the document of the first that loads,
// or none.
std::optional<SuperValue> ReloadConfigFromLocal();

// Loads `path` into AppConfig when it exists and parses; logs
// "加载配置文件成功:<path>" at info level and returns true. A missing file
// gives false silently; a failed read gives false after the error line of
// ReloadConfigFromAFile.
bool ReloadConfigFromLocalFromFile(const std::string& path);

// Parses `path`; on failure logs "加载配置文件[<path>]出现异常:<error>" at error
// level and gives none.
std::optional<SuperValue> ReloadConfigFromAFile(const std::string& path);

// The six candidate paths, in search order, built from the program's first
// argument and its directory: <name>.config.json, <dir>/<name>.config.json,
// <dir>/app.config.json, <dir>/config/app.config.json, config/app.config.json,
// app.config.json.
std::vector<std::string> AppConfigCandidates();

// Forgets the stored configuration (tests only).
void ResetAppConfigForTesting();

}  // namespace websrv

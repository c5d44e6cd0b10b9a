// Loading of the data source file "datasource.config.json" into the
// registry (proj.dbconn). Log lines go through AppLogger(); connection
// strings in them show "***" in place of the password.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "MyProj/wrapper/supervalue.h"
#include "utils/error.h"

namespace websrv {

// Finds "datasource.config.json" and loads it. Candidates, first present one
// wins (a directory counts as present): <program dir>/datasource.config.json,
// <program dir>/config/datasource.config.json, datasource.config.json and
// config/datasource.config.json (the last two relative to the working
// directory). Returns the number of entries loaded, or the error of
// LoadDataSourceConfigFromFile, or "找不到对应的配置文件[datasource.config.json]."
// when no candidate is present.
std::expected<int, Error> LoadDataSourceConfigFromAnywhere();

// Loads the entries of the member "datasource" of the JSON file `path` and
// logs "加载数据源:<count>,配置文件[<path>]". Errors: "配置文件(<path>)不存在."
// when the path is not present; NewSVFromFile's error for an unreadable file
// or bad JSON (the registry is left unchanged).
std::expected<int, Error> LoadDataSourceConfigFromFile(const std::string& path);

// Registers the entries of `entries` (an array of entry objects, or an
// object whose member values are entry objects; anything else has none), in
// document order, and returns how many were registered or removed. An entry
// without "id" is skipped with the warning "加载失败<entry as indented JSON>".
int LoadDataSourceConfig(const std::optional<SuperValue>& entries);

}  // namespace websrv

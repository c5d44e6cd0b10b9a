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
// (kind kNotFound) when no candidate is present.
std::expected<int, Error> LoadDataSourceConfigFromAnywhere();

// Loads the entries of the member "datasource" of the JSON file `path` and
// logs "加载数据源:<count>,配置文件[<path>]". Errors: "配置文件(<path>)不存在."
// (kNotFound) when the path is not present; otherwise NewSVFromConfigFile's
// error, which never shows any text of the file: "JSON解析异常, 文件:<path>,
// 第<L>行第<C>列: <reason>" (kParse), "配置文件(<path>)不是普通文件" or
// "配置文件(<path>)超过16 MiB" (kTooLarge; kIO for a directory), or the
// system's "open <path>: ..." / "read <path>: ..." (kIO). The registry is
// left unchanged.
std::expected<int, Error> LoadDataSourceConfigFromFile(const std::string& path);

// Registers the entries of `entries` (an array of entry objects, or an
// object whose member values are entry objects; anything else has none), in
// document order, and returns how many were registered or removed. An entry
// without "id" is skipped with the warning "加载失败<entry as indented JSON>",
// every "connstring" member in it shown as MaskConnectString gives it. An
// entry's "passwordFile" names a file that holds its password (see
// configrec::passwordFile); one that cannot give a password is named in a
// warning ("[<id>] passwordFile is empty: <path>" and the like, as
// GetDBConnVarDBName says it), and the entry is registered all the same.
int LoadDataSourceConfig(const std::optional<SuperValue>& entries);

}  // namespace websrv

// The process-wide registry of data sources: MySQL connection settings by
// data source id, filled at start-up from "datasource.config.json"
// (proj.conf.loader) and read by the site runs, which open their database
// connections through it.
//
// Writers (ConfigDatasourceAll, RemoveDatasource) hold the registry's lock
// exclusively; readers hold it shared and copy what they need before
// releasing it. All operations are thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db-utils/DBConn.h"
#include "utils/error.h"

namespace websrv {

// One registered data source.
struct configrec {
  std::string id;             // data source id, the registry's key
  std::string connectString;  // connection string handed to the MySQL client
  std::string driverName;     // driver name used to open the connection
  std::string dbtype;         // database type name
  std::string field_prefix;
  std::string field_suffix;
  // A file that holds the password alone (a systemd credential, a root-only
  // file); when set, its content replaces the connection string's password
  // at every opening, and connectString itself holds none of it.
  std::string passwordFile{};
};

// Adds, changes or removes the entry of `id`:
// - an empty connection string removes the entry;
// - an empty database type becomes the driver name;
// - a new id gets a record with the six values;
// - an existing record is overwritten (connection string, driver name,
//   database type, field prefix and suffix, password file) only when its
//   connection string, driver name, database type or password file differs;
//   otherwise it stays as it is, field prefix and suffix included.
// `password_file` names a file whose content is the password (see
// configrec::passwordFile); empty: the connection string's own.
void ConfigDatasourceAll(std::string_view id, std::string_view connect_string, std::string_view driver_name,
                         std::string_view dbtype, std::string_view field_prefix, std::string_view field_suffix,
                         std::string_view password_file = {});

// Removes the entry of `id`, if there is one.
void RemoveDatasource(std::string_view id);

// Opens a new connection for data source `id`; every call makes a new handle
// owned by the caller. The server is not contacted until the first query.
// With a password file, the file is read now (ReadSecretFile) and its
// content is the password.
// Errors: "[<id>]对应的配置不完整, 连接字符串为空" for an unregistered id; the
// client's open error (unknown driver, malformed connection string)
// unchanged; for the password file "[<id>] passwordFile cannot be read:
// <path>: <reason>", "... is not a regular file: <path>", "... is empty:
// <path>" and the like, never with the file's content.
std::expected<std::unique_ptr<DBConn>, Error> GetDBConnVarDBName(std::string_view id);

// The field prefix and suffix of `id`; two empty texts for an unregistered id.
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view id);

// A copy of the record of `id`, or none.
std::optional<configrec> LookupDatasource(std::string_view id);

// Empties the registry, so that each test starts from the state of a fresh
// process.
void ClearDatasourcesForTesting();

}  // namespace websrv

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
};

// Adds, changes or removes the entry of `id`:
// - an empty connection string removes the entry;
// - an empty database type becomes the driver name;
// - a new id gets a record with the six values;
// - an existing record is overwritten (connection string, driver name,
//   database type, field prefix and suffix) only when its connection string,
//   driver name or database type differs; otherwise it stays as it is,
//   field prefix and suffix included.
void ConfigDatasourceAll(std::string_view id, std::string_view connect_string, std::string_view driver_name,
                         std::string_view dbtype, std::string_view field_prefix, std::string_view field_suffix);

// Removes the entry of `id`, if there is one.
void RemoveDatasource(std::string_view id);

// Opens a new connection for data source `id`; every call makes a new handle
// owned by the caller. The server is not contacted until the first query.
// Errors: "[<id>]对应的配置不完整, 连接字符串为空" for an unregistered id; the
// client's open error (unknown driver, malformed connection string) unchanged.
std::expected<std::unique_ptr<DBConn>, Error> GetDBConnVarDBName(std::string_view id);

// The field prefix and suffix of `id`; two empty texts for an unregistered id.
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view id);

// A copy of the record of `id`, or none.
std::optional<configrec> LookupDatasource(std::string_view id);

// Empties the registry, so that each test starts from the state of a fresh
// process.
void ClearDatasourcesForTesting();

}  // namespace websrv

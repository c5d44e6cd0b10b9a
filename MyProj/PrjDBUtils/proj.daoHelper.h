// The per-run DAO helper: holds one database connection for a data source
// id, opened on demand through the registry and closed when the run ends.
// A helper belongs to one run and one thread; it has no lock.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "db-utils/DBConn.h"
#include "utils/error.h"

namespace websrv {

class DAOHelper {
 public:
  std::string DatasourceId;  // given at creation
  std::string FieldPrefix;   // copied from the registry by PrepareDBConn
  std::string FieldSuffix;   // copied from the registry by PrepareDBConn
  std::string DBDriverName;  // the connection's driver name, set by PrepareDBConn
  std::unique_ptr<DBConn> Conn;  // owned from PrepareDBConn until Close

  // Opens the connection when there is none (a second call does nothing)
  // and copies driver name, field prefix and suffix. On error (see
  // GetDBConnVarDBName) the helper is left unchanged.
  std::expected<void, Error> PrepareDBConn();

  // Takes the connection out of the helper and closes it; success when
  // there was none (never prepared, or closed already).
  std::expected<void, Error> Close();
};

// A helper for data source `id`, with no connection yet.
std::unique_ptr<DAOHelper> NewDAOHelper(std::string_view id);

}  // namespace websrv

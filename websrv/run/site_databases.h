// The database seam of a site run: a site's database open for one run, the
// rows of one station's query, one at a time. The registry's databases
// (registry_databases.h) are the real ones; the tests and the simulation put
// their own behind the same interfaces.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db-utils/sqlValues.h"
#include "utils/error.h"

namespace websrv {

// The rows of one station's query, one at a time.
class StationRows {
 public:
  virtual ~StationRows() = default;
  // The names the select list gives the columns.
  virtual const std::vector<std::string>& Columns() const = 0;
  // Reads the next row into `row` (one value per column): true while there
  // is one; false at the end, or when reading failed (Err() says why).
  virtual bool Next(std::vector<SqlValue>& row) = 0;
  virtual std::optional<std::string> Err() const = 0;
  // The text of column `i` of the row just read, exactly as the server sent
  // it (a time column's wall-clock text); empty for NULL or when unknown.
  virtual std::string_view Text(std::size_t /*i*/) const { return {}; }
};

// A site's database, open for one run, on that run's thread.
class SiteConnection {
 public:
  virtual ~SiteConnection() = default;
  // Runs the query of `station`. The error is the client's message (the
  // station's query failed before any row).
  virtual std::expected<std::unique_ptr<StationRows>, Error> Query(std::string_view station,
                                                                   std::string_view text) = 0;
};

// Opens the database of a data source id. Thread-safe.
class SiteDatabases {
 public:
  virtual ~SiteDatabases() = default;
  virtual std::expected<std::unique_ptr<SiteConnection>, Error> Open(const std::string& datasource) const = 0;
};

}  // namespace websrv

// The databases of the data source registry, as the site run reads them:
// each station's cursor read ahead on a thread of its own, a TIMESTAMP time
// column checked against the process's zone.
#include "websrv/run/registry_databases.h"

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "MyProj/PrjDBUtils/proj.daoHelper.h"
#include "db-utils/DBConn.h"
#include "db-utils/sqlValues.h"
#include "utils/utils_time.h"
#include "websrv/schedule/unix_time.h"

namespace websrv {
namespace {

// "UTC+08:00" of an offset in seconds.
std::string OffsetText(std::int64_t offset) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t a = offset < 0 ? -offset : offset;
  char buf[32];
  std::snprintf(buf, sizeof buf, "UTC%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                static_cast<long long>(a / 60 % 60));
  return buf;
}

// A cursor of the registry's database.
class CursorRows final : public StationRows {
 public:
  explicit CursorRows(Cursor cursor, std::optional<std::string> refused = std::nullopt)
      : cursor_(std::move(cursor)), refused_(std::move(refused)) {}
  const std::vector<std::string>& Columns() const override { return cursor_.Columns(); }
  bool Next(std::vector<SqlValue>& row) override {
    if (refused_ || error_) return false;
    if (!cursor_.Next()) return false;
    if (auto read = ReadRowValues(cursor_, row); !read) {
      error_ = read.error().message;
      return false;
    }
    return true;
  }
  std::optional<std::string> Err() const override {
    if (refused_) return refused_;
    if (error_) return error_;
    if (cursor_.Err()) return cursor_.Err()->message;
    return std::nullopt;
  }
  std::string_view Text(std::size_t i) const override { return cursor_.Text(i); }

 private:
  Cursor cursor_;
  std::optional<std::string> refused_;
  std::optional<std::string> error_;
};

// A station's rows read ahead on a thread of their own: the server's rows
// are fetched and their values taken apart there, while the run's thread
// turns the rows before them into records, so that the server never waits
// for the records to be written. Rows pass in blocks through a few buffers
// that go round, so memory stays the same whatever the rows.
class PrefetchRows final : public StationRows {
 public:
  explicit PrefetchRows(std::unique_ptr<StationRows> inner) : inner_(std::move(inner)), columns_(inner_->Columns()) {
    for (auto& b : blocks_) free_.push_back(&b);
    try {
      thread_ = std::thread([this] { Fetch(); });
    } catch (const std::system_error&) {
      direct_ = true;  // no thread to be had: read on the run's thread
    }
  }
  PrefetchRows(const PrefetchRows&) = delete;
  PrefetchRows& operator=(const PrefetchRows&) = delete;
  ~PrefetchRows() override {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  bool Next(std::vector<SqlValue>& row) override {
    if (direct_) return inner_->Next(row);
    if (current_ == nullptr || pos_ == current_->count) {
      std::unique_lock lock(mu_);
      if (current_ != nullptr) {
        free_.push_back(current_);
        current_ = nullptr;
        cv_.notify_all();
      }
      cv_.wait(lock, [&] { return !full_.empty() || done_; });
      if (full_.empty()) return false;
      current_ = full_.front();
      full_.pop_front();
      pos_ = 0;
    }
    // The row's storage goes back and forth between the block and the
    // caller, so no value is copied.
    std::swap(row, current_->rows[pos_]);
    last_ = &row;
    row_ = pos_++;
    return true;
  }

  std::optional<std::string> Err() const override {
    if (direct_) return inner_->Err();
    std::scoped_lock lock(mu_);
    return error_;
  }

  std::string_view Text(std::size_t i) const override {
    if (direct_) return inner_->Text(i);
    if (current_ == nullptr || last_ == nullptr || i >= last_->size()) return {};
    // A value's bytes are the server's text; other values (a parsed time)
    // had theirs kept beside them.
    if (const auto* bytes = std::get_if<SqlBytes>(&(*last_)[i].value)) return bytes->data;
    return current_->texts[row_ * columns_.size() + i];
  }

 private:
  static constexpr std::size_t kRows = 1024;
  static constexpr std::size_t kBlocks = 4;
  struct Block {
    std::vector<std::vector<SqlValue>> rows = std::vector<std::vector<SqlValue>>(kRows);
    std::vector<std::string> texts;  // kRows x columns, for values that are not bytes
    std::size_t count = 0;
  };

  void Fetch() {
    const std::size_t n = columns_.size();
    while (true) {
      Block* b = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !free_.empty() || stop_; });
        if (stop_) break;
        b = free_.back();
        free_.pop_back();
      }
      b->count = 0;
      b->texts.resize(kRows * n);
      bool more = true;
      while (b->count < kRows) {
        std::vector<SqlValue>& r = b->rows[b->count];
        if (!inner_->Next(r)) {
          more = false;
          break;
        }
        for (std::size_t i = 0; i < r.size() && i < n; ++i) {
          if (!std::holds_alternative<SqlBytes>(r[i].value)) b->texts[b->count * n + i].assign(inner_->Text(i));
        }
        ++b->count;
      }
      std::scoped_lock lock(mu_);
      if (b->count > 0) {
        full_.push_back(b);
      } else {
        free_.push_back(b);
      }
      cv_.notify_all();
      if (!more) break;
    }
    std::scoped_lock lock(mu_);
    error_ = inner_->Err();
    done_ = true;
    cv_.notify_all();
  }

  std::unique_ptr<StationRows> inner_;  // used by the fetching thread alone, unless direct_
  const std::vector<std::string> columns_;
  bool direct_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::array<Block, kBlocks> blocks_;
  std::vector<Block*> free_;  // guarded by mu_
  std::deque<Block*> full_;   // guarded by mu_; in the order read
  bool done_ = false;         // guarded by mu_: no more blocks will come
  bool stop_ = false;         // guarded by mu_
  std::optional<std::string> error_;  // guarded by mu_

  // The run's thread alone:
  Block* current_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t row_ = 0;
  const std::vector<SqlValue>* last_ = nullptr;
  std::thread thread_;  // last: starts once everything above stands
};

// One run's connection to a registered data source.
class RegistryConnection final : public SiteConnection {
 public:
  explicit RegistryConnection(std::unique_ptr<DAOHelper> helper) : helper_(std::move(helper)) {}
  ~RegistryConnection() override { (void)helper_->Close(); }

  std::expected<std::unique_ptr<StationRows>, Error> Query(std::string_view station, std::string_view text) override {
    auto cursor = helper_->Conn->Query(text);
    if (!cursor) return std::unexpected(cursor.error());
    std::optional<std::string> refused;
    const auto& columns = cursor->Columns();
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == "time" && cursor->ColumnIsTimestamp(i)) refused = TimestampProblem(station);
    }
    return std::make_unique<PrefetchRows>(std::make_unique<CursorRows>(std::move(*cursor), std::move(refused)));
  }

 private:
  // Why a TIMESTAMP time column cannot be read as it stands, or none. The
  // server writes it in the session's zone; the rows are read in websrv's.
  std::optional<std::string> TimestampProblem(std::string_view station) {
    const std::int64_t now = UnixSeconds(std::chrono::system_clock::now());
    if (!session_offset_) {
      // The result of the station's query still streams on its own server
      // connection; the handle gives this one another.
      RowList r = helper_->Conn->GetRowListWithColumns("SELECT TIMESTAMPDIFF(SECOND, UTC_TIMESTAMP(), NOW())");
      std::int64_t offset = 0;
      const std::string text = r.error || r.rows.empty() || r.rows[0].empty() ? "" : r.rows[0][0].AsString("");
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
      if (r.error || text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::string(station) + "_24h_pro: the time column is a TIMESTAMP and the session's time zone cannot be "
                                      "asked (" + (r.error ? r.error->message : std::string("no answer")) +
               "): its rows are not sent";
      }
      // The server rounds to whole seconds of its own clock.
      session_offset_ = (offset + (offset >= 0 ? 30 : -30)) / 60 * 60;
    }
    const std::int64_t local = ZoneAt(now, LocalZone()).offset;
    if (*session_offset_ == local) return std::nullopt;
    return std::string(station) + "_24h_pro: the time column is a TIMESTAMP, which the server gives in its session "
                                  "time zone (" + OffsetText(*session_offset_) + "), not in websrv's local zone (" +
           OffsetText(local) + "): its rows are not sent; set time_zone= in the data source's connection string "
                               "to websrv's zone (see docs/configuration.md, \"A TIMESTAMP \"time\" column\")";
  }

  std::unique_ptr<DAOHelper> helper_;
  std::optional<std::int64_t> session_offset_;
};

class Registry final : public SiteDatabases {
 public:
  std::expected<std::unique_ptr<SiteConnection>, Error> Open(const std::string& datasource) const override {
    std::unique_ptr<DAOHelper> helper = NewDAOHelper(datasource);
    if (auto prepared = helper->PrepareDBConn(); !prepared) return std::unexpected(prepared.error());
    return std::make_unique<RegistryConnection>(std::move(helper));
  }
};

}  // namespace

const SiteDatabases& RegistryDatabases() {
  static const Registry registry;
  return registry;
}

}  // namespace websrv

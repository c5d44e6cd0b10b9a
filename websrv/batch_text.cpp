// The text of a site's batch, record by record into its spool.
#include "websrv/batch_text.h"

#include <charconv>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {

BatchText::BatchText(std::unique_ptr<Spool> spool) : spool_(std::move(spool)) { block_.reserve(kBlock + 4096); }

std::string BatchText::RecordPrefix(std::string_view name) {
  std::string prefix = "{\"sjbh\":";
  AppendCompactJSONString(prefix, name);
  prefix += ",\"time\":";
  return prefix;
}

void BatchText::AppendMillis(std::int64_t millis) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, millis);
  block_.append(buf, r.ptr);
}

void BatchText::AppendValue(std::string_view value) { AppendCompactJSONString(block_, value); }

void BatchText::WriteBlock() {
  form_size_ += FormEncodedSize(block_);
  spool_->Append(block_);
  block_.clear();
}

std::expected<void, Error> BatchText::Finish() {
  if (!finished_) {
    finished_ = true;
    block_ += records_ == 0 ? "{}" : "]";
    WriteBlock();
    block_ = std::string();
  }
  return spool_->Flush();
}

}  // namespace websrv

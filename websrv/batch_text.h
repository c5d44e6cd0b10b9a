// The text of a site's batch, written to a spool file while its records are
// added, so that a batch of any size costs the same few megabytes of memory.
//
// The records are written straight as text, byte for byte what the compact
// form of one document holding them all in an array would be (or "{}", the
// batch's empty object, when there is none): a document of three million
// records would take over 400 MB, and writing it out most of a site run's
// time. The bytes gather in a block that goes to the spool when full; the
// size of their form encoding is counted on the way, so that the upload
// knows its Content-Length the moment the text is finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "websrv/form_encoding.h"
#include "websrv/spool.h"

namespace websrv {

class BatchText {
 public:
  explicit BatchText(std::unique_ptr<Spool> spool);
  BatchText(const BatchText&) = delete;
  BatchText& operator=(const BatchText&) = delete;

  // The text that starts every record of the column whose "sjbh" is `name`:
  // {"sjbh":<name>,"time": as the compact form writes it. Made once per
  // column and handed to each AddRecord.
  static std::string RecordPrefix(std::string_view name);

  // Adds the record {"sjbh":<name>,"time":<millis>,"f1":<value>,"f2":"0"}.
  void AddRecord(std::string_view prefix, std::int64_t millis, std::string_view value) {
    block_ += records_ == 0 ? '[' : ',';
    block_ += prefix;
    AppendMillis(millis);
    block_ += ",\"f1\":";
    AppendValue(value);
    block_ += ",\"f2\":\"0\"}";
    ++records_;
    if (block_.size() >= kBlock) WriteBlock();
  }

  // Closes the text ("]", or "{}" for no record) and writes it all to the
  // spool; no record may be added afterwards. Error: the spool's (a full
  // disk); the text is then incomplete and must not be sent.
  std::expected<void, Error> Finish();

  std::size_t records() const { return records_; }
  // Bytes of the text, and of its form encoding (once finished).
  std::size_t size() const { return spool_->size() + block_.size(); }
  std::size_t formSize() const { return form_size_; }
  // The finished text's file, for the upload and the copies of the text.
  const Spool& spool() const { return *spool_; }
  FormFile formFile() const { return FormFile{spool_->fd(), spool_->size(), form_size_}; }
  // The whole text, read back from the spool (tests and small batches).
  std::expected<std::string, Error> Text() const { return spool_->ReadAll(); }

  static constexpr std::size_t kBlock = std::size_t{64} << 10;

 private:
  void AppendMillis(std::int64_t millis);
  void AppendValue(std::string_view value);
  void WriteBlock();

  std::unique_ptr<Spool> spool_;
  std::string block_;
  std::size_t records_ = 0;
  std::size_t form_size_ = 0;
  bool finished_ = false;
};

}  // namespace websrv

// The text of a site's batch, written to a spool file while its records are
// added, so that a batch of any size costs the same few megabytes of memory.
//
// The records are written straight as text, byte for byte what the compact
// form of one document holding them all in an array would be (or "{}", the
// batch's empty object, when there is none): a document of three million
// records would take over 400 MB, and writing it out most of a site run's
// time. Beside the text, its form encoding (the upload's "data" field) is
// written to a second spool: most of a record is the same for every record
// of a column and is encoded once, so the encoding costs little here, while
// encoding the text when it is sent would cost the upload a third of its
// time. The bytes gather in blocks that go to the spools when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "websrv/platform/form_encoding.h"
#include "websrv/run/spool.h"

namespace websrv {

class BatchText {
 public:
  // `text` takes the text, `form` its form encoding.
  BatchText(std::unique_ptr<Spool> text, std::unique_ptr<Spool> form);
  // A batch with its two spool files in `dir`, made by `env` (which must
  // outlive the batch). Error: Spool::Create's.
  static std::expected<std::unique_ptr<BatchText>, Error> Create(const std::string& dir,
                                                                 FileEnv& env = RealFileEnv());
  BatchText(const BatchText&) = delete;
  BatchText& operator=(const BatchText&) = delete;

  // What starts every record of the column whose "sjbh" is `name`:
  // {"sjbh":<name>,"time": as the compact form writes it, and its form
  // encoding. Made once per column and handed to each AddRecord.
  struct Column {
    std::string text;
    std::string form;
  };
  static Column RecordStart(std::string_view name);

  // Adds the record {"sjbh":<name>,"time":<millis>,"f1":<value>,"f2":"0"}.
  void AddRecord(const Column& column, std::int64_t millis, std::string_view value) {
    const bool first = records_ == 0;
    text_block_ += first ? '[' : ',';
    form_block_ += first ? "%5B" : "%2C";
    text_block_ += column.text;
    form_block_ += column.form;
    AppendMillis(millis);
    text_block_ += ",\"f1\":";
    form_block_ += "%2C%22f1%22%3A";
    AppendValue(value);
    text_block_ += ",\"f2\":\"0\"}";
    form_block_ += "%2C%22f2%22%3A%220%22%7D";
    ++records_;
    if (text_block_.size() >= kBlock) WriteBlocks();
  }

  // Closes the text ("]", or "{}" for no record) and writes it all to the
  // spools; no record may be added afterwards. Error: a spool's (a full
  // disk); the text is then incomplete and must not be sent.
  std::expected<void, Error> Finish();

  std::size_t records() const { return records_; }
  // Bytes of the text, and of its form encoding.
  std::size_t size() const { return text_->size() + text_block_.size(); }
  std::size_t formSize() const { return form_->size() + form_block_.size(); }
  // The finished text's file, for the copies of the text.
  const Spool& spool() const { return *text_; }
  // The finished text's form encoding, for the upload.
  FormFile formFile() const { return FormFile{form_->fd(), form_->size(), form_->size(), /*encoded=*/true}; }
  FormFile textFile() const { return FormFile{text_->fd(), text_->size(), form_->size()}; }
  // The whole text, and its form encoding, read back from the spools (tests
  // and small batches).
  std::expected<std::string, Error> Text() const { return text_->ReadAll(); }
  std::expected<std::string, Error> FormText() const { return form_->ReadAll(); }

  static constexpr std::size_t kBlock = std::size_t{64} << 10;

 private:
  void AppendMillis(std::int64_t millis);
  void AppendValue(std::string_view value);
  void WriteBlocks();

  std::unique_ptr<Spool> text_;
  std::unique_ptr<Spool> form_;
  std::string text_block_;
  std::string form_block_;
  std::size_t records_ = 0;
  bool finished_ = false;
  std::int64_t millis_ = 0;  // the time whose digits millis_text_ holds
  char millis_text_[24] = {};
  std::size_t millis_len_ = 0;
};

}  // namespace websrv

// The text of a site's batch, record by record into its spools.
#include "websrv/batch_text.h"

#include <charconv>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {

BatchText::BatchText(std::unique_ptr<Spool> text, std::unique_ptr<Spool> form)
    : text_(std::move(text)), form_(std::move(form)) {
  text_block_.reserve(kBlock + 4096);
  form_block_.reserve(3 * (kBlock + 4096));
}

std::expected<std::unique_ptr<BatchText>, Error> BatchText::Create(const std::string& dir) {
  auto text = Spool::Create(dir);
  if (!text) return std::unexpected(text.error());
  auto form = Spool::Create(dir);
  if (!form) return std::unexpected(form.error());
  return std::make_unique<BatchText>(std::move(*text), std::move(*form));
}

BatchText::Column BatchText::RecordStart(std::string_view name) {
  Column c{"{\"sjbh\":", {}};
  AppendCompactJSONString(c.text, name);
  c.text += ",\"time\":";
  AppendFormEncoded(c.form, c.text);
  return c;
}

void BatchText::AppendMillis(std::int64_t millis) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, millis);
  text_block_.append(buf, r.ptr);
  // Digits and "-" are kept by the form encoding.
  form_block_.append(buf, r.ptr);
}

void BatchText::AppendValue(std::string_view value) {
  const std::size_t at = text_block_.size();
  AppendCompactJSONString(text_block_, value);
  AppendFormEncoded(form_block_, std::string_view(text_block_).substr(at));
}

void BatchText::WriteBlocks() {
  text_->Append(text_block_);
  form_->Append(form_block_);
  text_block_.clear();
  form_block_.clear();
}

std::expected<void, Error> BatchText::Finish() {
  if (!finished_) {
    finished_ = true;
    if (records_ == 0) {
      text_block_ += "{}";
      form_block_ += "%7B%7D";
    } else {
      text_block_ += ']';
      form_block_ += "%5D";
    }
    WriteBlocks();
    text_block_ = std::string();
    form_block_ = std::string();
  }
  if (auto flushed = text_->Flush(); !flushed) return flushed;
  return form_->Flush();
}

}  // namespace websrv

// The text of a site's batch, record by record into its spools.
#include "websrv/run/batch_text.h"

#include <array>
#include <charconv>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {

BatchText::BatchText(std::unique_ptr<Spool> text, std::unique_ptr<Spool> form)
    : text_(std::move(text)), form_(std::move(form)) {
  text_block_.reserve(kBlock + 4096);
  form_block_.reserve(3 * (kBlock + 4096));
}

std::expected<std::unique_ptr<BatchText>, Error> BatchText::Create(const std::string& dir, FileEnv& env) {
  auto text = Spool::Create(dir, env);
  if (!text) return std::unexpected(text.error());
  auto form = Spool::Create(dir, env);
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
  // The records of one row share their time: its digits are made once.
  if (millis != millis_ || millis_len_ == 0) {
    const auto r = std::to_chars(millis_text_, millis_text_ + sizeof millis_text_, millis);
    millis_ = millis;
    millis_len_ = static_cast<std::size_t>(r.ptr - millis_text_);
  }
  text_block_.append(millis_text_, millis_len_);
  // Digits and "-" are kept by the form encoding.
  form_block_.append(millis_text_, millis_len_);
}

namespace {

// The bytes that both the compact form and the form encoding keep as they
// are: letters, digits and "-._~". A measured value is nearly always made of
// them alone ("-40.6548989").
constexpr std::array<bool, 256> kKeptByBoth = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  }
  return t;
}();

bool KeptByBoth(std::string_view s) {
  for (unsigned char c : s) {
    if (!kKeptByBoth[c]) return false;
  }
  return true;
}

}  // namespace

void BatchText::AppendValue(std::string_view value) {
  if (KeptByBoth(value)) {
    text_block_ += '"';
    text_block_ += value;
    text_block_ += '"';
    form_block_ += "%22";
    form_block_ += value;
    form_block_ += "%22";
    return;
  }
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

// The form encoding: the byte table, the whole-form encoder and the stream
// that encodes while the body is sent.
#include "websrv/form_encoding.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace websrv {
namespace {

// The form encoding of each byte, as up to three bytes and their count
// (packed little end first into one word, the count in the top byte), so
// that the encoder writes four bytes for every input byte without a branch
// and moves on by the count.
constexpr std::array<std::uint32_t, 256> MakeCodeTable() {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<std::uint32_t, 256> code{};
  for (std::uint32_t c = 0; c < 256; ++c) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      code[c] = c | (1u << 24);
    } else if (c == ' ') {
      code[c] = '+' | (1u << 24);
    } else {
      code[c] = '%' | (static_cast<std::uint32_t>(static_cast<unsigned char>(kHex[c >> 4])) << 8) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(kHex[c & 0xF])) << 16) | (3u << 24);
    }
  }
  return code;
}
constexpr std::array<std::uint32_t, 256> kCode = MakeCodeTable();

size_t EncodedSize(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += kCode[c] >> 24;
  return n;
}

// Encodes s into out, which has room for EncodedSize(s) + 3 bytes (the last
// code is written whole).
char* EncodeInto(char* out, std::string_view s) {
  for (unsigned char c : s) {
    const std::uint32_t code = kCode[c];
    const std::uint32_t bytes = code & 0xFFFFFFu;
    std::memcpy(out, &bytes, 4);
    out += code >> 24;
  }
  return out;
}

// Fields sorted by key (stable), as the form writes them.
void SortFields(std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::string EncodeForm(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  SortFields(fields);
  size_t size = fields.empty() ? 0 : fields.size() - 1;  // the "&"s
  for (const auto& [key, value] : fields) size += EncodedSize(key) + 1 + EncodedSize(value);
  std::string out;
  // Three bytes of slack: the encoder writes every code as four bytes.
  out.resize_and_overwrite(size + 3, [&](char* p, size_t) {
    char* q = p;
    for (const auto& [key, value] : fields) {
      if (q != p) *q++ = '&';
      q = EncodeInto(q, key);
      *q++ = '=';
      q = EncodeInto(q, value);
    }
    return static_cast<size_t>(q - p);  // == size: counted with the same table
  });
  return out;
}

FormStream::FormStream(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  SortFields(fields);
  for (const auto& [key, value] : fields) {
    if (!parts_.empty()) parts_.push_back({"&", false});
    parts_.push_back({key, true});
    parts_.push_back({"=", false});
    parts_.push_back({value, true});
  }
  for (const auto& p : parts_) size_ += p.encode ? EncodedSize(p.text) : p.text.size();
}

void FormStream::Rewind() {
  part_ = pos_ = 0;
  pending_len_ = pending_pos_ = 0;
}

size_t FormStream::Read(char* out, size_t room) {
  char* p = out;
  char* const end = out + room;
  while (p < end && pending_pos_ < pending_len_) *p++ = pending_[pending_pos_++];
  while (p < end && part_ < parts_.size()) {
    const Part& part = parts_[part_];
    if (!part.encode) {
      size_t n = std::min<size_t>(end - p, part.text.size() - pos_);
      std::memcpy(p, part.text.data() + pos_, n);
      p += n;
      pos_ += n;
    } else {
      // Whole codes while four bytes fit; the rest one byte at a time.
      size_t n = std::min<size_t>((end - p) / 4, part.text.size() - pos_);
      p = EncodeInto(p, part.text.substr(pos_, n));
      pos_ += n;
      if (pos_ < part.text.size() && end - p < 4) {
        char code[4];
        char* q = EncodeInto(code, part.text.substr(pos_, 1));
        ++pos_;
        size_t len = static_cast<size_t>(q - code), fit = std::min<size_t>(len, end - p);
        std::memcpy(p, code, fit);
        p += fit;
        std::memcpy(pending_, code + fit, len - fit);
        pending_len_ = len - fit;
        pending_pos_ = 0;
      }
    }
    if (pos_ == part.text.size()) {
      ++part_;
      pos_ = 0;
    }
  }
  return static_cast<size_t>(p - out);
}

}  // namespace websrv

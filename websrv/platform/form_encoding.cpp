// The form encoding: the byte table, the whole-form encoder and the stream
// that encodes while the body is sent.
#include "websrv/platform/form_encoding.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <unistd.h>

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

std::size_t FormEncodedSize(std::string_view text) { return EncodedSize(text); }

void AppendFormEncoded(std::string& out, std::string_view text) {
  const std::size_t at = out.size();
  // Three bytes of slack: the encoder writes every code as four bytes.
  out.resize(at + 3 * text.size() + 3);
  char* end = EncodeInto(out.data() + at, text);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

FormStream::FormStream(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  Build(std::move(fields), {});
}

FormStream::FormStream(std::vector<std::pair<std::string_view, std::string_view>> fields,
                       std::string_view file_key, FormFile file)
    : file_(file) {
  fields.emplace_back(file_key, std::string_view());
  Build(std::move(fields), file_key);
}

void FormStream::Build(std::vector<std::pair<std::string_view, std::string_view>> fields,
                       std::string_view file_key) {
  SortFields(fields);
  bool file_taken = file_key.data() == nullptr;
  for (const auto& [key, value] : fields) {
    if (!parts_.empty()) parts_.push_back({"&", false});
    parts_.push_back({key, true});
    parts_.push_back({"=", false});
    if (!file_taken && key == file_key && value.empty()) {
      file_taken = true;
      parts_.push_back({std::string_view(), !file_.encoded, &file_});
    } else {
      parts_.push_back({value, true});
    }
  }
  for (const auto& p : parts_) {
    if (p.file) {
      size_ += p.file->encoded ? p.file->size : p.file->encodedSize;
    } else {
      size_ += p.encode ? EncodedSize(p.text) : p.text.size();
    }
  }
  // An encoded file is read straight into the reader's buffer.
  if (file_taken && file_key.data() != nullptr && !file_.encoded) staging_.resize(kStaging);
}

bool FormStream::ReadFile(const FormFile& file, std::size_t pos, char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(file.fd, out + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      failed_ = r < 0 ? std::string("cannot read the batch's spool file: ") + std::strerror(errno)
                      : std::string("the batch's spool file ended early");
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::string_view FormStream::FileBytes(const FormFile& file, std::size_t pos, std::size_t n) {
  n = std::min({n, file.size - pos, staging_.size()});
  if (!ReadFile(file, pos, staging_.data(), n)) return {};
  return {staging_.data(), n};
}

void FormStream::Rewind() {
  part_ = pos_ = 0;
  pending_len_ = pending_pos_ = 0;
}

size_t FormStream::Read(char* out, size_t room) {
  char* p = out;
  char* const end = out + room;
  while (p < end && pending_pos_ < pending_len_) *p++ = pending_[pending_pos_++];
  while (p < end && part_ < parts_.size() && failed_.empty()) {
    const Part& part = parts_[part_];
    const size_t part_size = part.file ? part.file->size : part.text.size();
    // The next bytes of the part from pos_, at most n: a text's own, or a
    // file's through the staging buffer.
    const auto bytes = [&](size_t n) {
      return part.file ? FileBytes(*part.file, pos_, n) : part.text.substr(pos_, n);
    };
    if (!part.encode && part.file) {
      // Already encoded: read straight into the reader's buffer.
      const size_t n = std::min<size_t>(end - p, part_size - pos_);
      if (!ReadFile(*part.file, pos_, p, n)) break;
      p += n;
      pos_ += n;
    } else if (!part.encode) {
      size_t n = std::min<size_t>(end - p, part_size - pos_);
      std::memcpy(p, part.text.data() + pos_, n);
      p += n;
      pos_ += n;
    } else {
      // Whole codes while four bytes fit; the rest one byte at a time.
      const std::string_view whole = bytes(std::min<size_t>((end - p) / 4, part_size - pos_));
      if (!failed_.empty()) break;
      p = EncodeInto(p, whole);
      pos_ += whole.size();
      if (pos_ < part_size && end - p < 4) {
        const std::string_view one = bytes(1);
        if (!failed_.empty()) break;
        char code[4];
        char* q = EncodeInto(code, one);
        ++pos_;
        size_t len = static_cast<size_t>(q - code), fit = std::min<size_t>(len, end - p);
        std::memcpy(p, code, fit);
        p += fit;
        std::memcpy(pending_, code + fit, len - fit);
        pending_len_ = len - fit;
        pending_pos_ = 0;
      }
    }
    if (pos_ == part_size) {
      ++part_;
      pos_ = 0;
    }
  }
  return static_cast<size_t>(p - out);
}

}  // namespace websrv

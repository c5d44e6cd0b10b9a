// The form encoding (application/x-www-form-urlencoded) of a request body:
// whole, as one string (EncodeForm), or piece by piece while it is sent
// (FormStream), so that a large batch is never held a second time in encoded
// form. Both write the same bytes for the same fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace websrv {

// The form encoding of `fields`: each key and value byte by byte, ASCII
// letters, digits and "-._~" kept, " " as "+", every other byte as "%XX"
// (upper case); "key=value" joined by "&" in ascending byte order of the
// keys. The result is sized exactly before it is written.
std::string EncodeForm(std::vector<std::pair<std::string_view, std::string_view>> fields);

// The form encoding of fields, as EncodeForm gives it, produced piece by
// piece while it is sent. The stream refers to the texts of `fields`, which
// must outlive it; it copies none of them. One reader at a time.
class FormStream {
 public:
  explicit FormStream(std::vector<std::pair<std::string_view, std::string_view>> fields);

  // The length of the whole encoded form, in bytes (its Content-Length).
  std::size_t size() const { return size_; }

  // Starts the form again from its first byte.
  void Rewind();

  // Fills up to `room` bytes of `out` with the next bytes of the form and
  // gives their count; fewer than `room` only at the end, 0 once it is over.
  // A code cut by the end of `out` is finished in the next read.
  std::size_t Read(char* out, std::size_t room);

 private:
  struct Part {
    std::string_view text;
    bool encode;
  };
  std::vector<Part> parts_;
  std::size_t size_ = 0;
  std::size_t part_ = 0;  // the part being sent
  std::size_t pos_ = 0;   // bytes of it consumed
  char pending_[4] = {};
  std::size_t pending_len_ = 0, pending_pos_ = 0;  // a code cut by the end of a buffer
};

}  // namespace websrv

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

// The bytes that the form encoding of `text` takes.
std::size_t FormEncodedSize(std::string_view text);
// Appends the form encoding of `text` to `out`.
void AppendFormEncoded(std::string& out, std::string_view text);

// A field's value held in a file: `size` bytes from the start of the file
// `fd`, whose form encoding takes `encodedSize` bytes (counted by whoever
// wrote the file, with FormEncodedSize), or, when `encoded`, the value's form
// encoding itself (written with AppendFormEncoded), sent as it stands. The
// stream reads the file as it goes and never holds it whole.
struct FormFile {
  int fd = -1;
  std::size_t size = 0;
  std::size_t encodedSize = 0;
  bool encoded = false;
};

// The form encoding of fields, as EncodeForm gives it, produced piece by
// piece while it is sent. The stream refers to the texts of `fields`, which
// must outlive it; it copies none of them. One reader at a time.
class FormStream {
 public:
  explicit FormStream(std::vector<std::pair<std::string_view, std::string_view>> fields);
  // As above, with one field whose value is read from a file.
  FormStream(std::vector<std::pair<std::string_view, std::string_view>> fields, std::string_view file_key,
             FormFile file);

  FormStream(const FormStream&) = delete;
  FormStream& operator=(const FormStream&) = delete;

  // The length of the whole encoded form, in bytes (its Content-Length).
  std::size_t size() const { return size_; }

  // Starts the form again from its first byte.
  void Rewind();

  // Fills up to `room` bytes of `out` with the next bytes of the form and
  // gives their count; fewer than `room` only at the end, 0 once it is over.
  // A code cut by the end of `out` is finished in the next read. When the
  // file of a FormFile cannot be read, or ends early, the read gives 0 and
  // failed() says why.
  std::size_t Read(char* out, std::size_t room);
  const std::string& failed() const { return failed_; }

 private:
  struct Part {
    std::string_view text;
    bool encode;
    const FormFile* file = nullptr;  // the value comes from this file, not from text
  };
  void Build(std::vector<std::pair<std::string_view, std::string_view>> fields, std::string_view file_key);
  // The next bytes of the file part from `pos`: at most `n`, in staging_.
  std::string_view FileBytes(const FormFile& file, std::size_t pos, std::size_t n);
  // Reads `n` bytes of the file from `pos` into `out`; false (failed_ says
  // why) when it cannot.
  bool ReadFile(const FormFile& file, std::size_t pos, char* out, std::size_t n);

  static constexpr std::size_t kStaging = std::size_t{256} << 10;

  std::vector<Part> parts_;
  FormFile file_;
  std::vector<char> staging_;  // the file's bytes being encoded
  std::string failed_;
  std::size_t size_ = 0;
  std::size_t part_ = 0;  // the part being sent
  std::size_t pos_ = 0;   // bytes of it consumed
  char pending_[4] = {};
  std::size_t pending_len_ = 0, pending_pos_ = 0;  // a code cut by the end of a buffer
};

}  // namespace websrv

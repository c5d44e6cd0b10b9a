// SuperValue: the system's JSON document. A handle to one value in a tree of
// JSON values whose objects keep insertion order (and duplicate names).
// Names and strings read from text stay in source form until first asked for.
//
// A handle is cheap to copy. The handles that ValueByName, AsRecord and
// AppendObject return refer into the same tree, and every handle keeps the
// tree alive. A tree is used by one thread at a time: even lookups may
// rewrite the held form of names and strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace websrv {

namespace sv_detail {
struct Tree;
struct Node;
}  // namespace sv_detail

// One entry of SetKeyValues: a name or value text, or an integer value.
class SVArg {
 public:
  SVArg(std::string_view v) : v_(v) {}
  SVArg(const std::string& v) : v_(std::string_view(v)) {}
  SVArg(const char* v) : v_(std::string_view(v)) {}
  SVArg(int v) : v_(static_cast<std::int64_t>(v)) {}
  SVArg(long v) : v_(static_cast<std::int64_t>(v)) {}
  SVArg(long long v) : v_(static_cast<std::int64_t>(v)) {}
  const std::variant<std::string_view, std::int64_t>& value() const { return v_; }

 private:
  std::variant<std::string_view, std::int64_t> v_;
};

class SuperValue {
 public:
  // Object: the first member named `name`; array: the element at the position
  // that `name` spells; otherwise none. `name` is not split at ".".
  std::optional<SuperValue> ValueByName(std::string_view name) const;

  // Members of an object, elements of an array, 0 otherwise.
  std::int64_t Length() const;

  // The kind of this value, for callers that check the shape of a document.
  bool IsObject() const;
  bool IsArray() const;
  bool IsString() const;

  // The member value or element at `index`; callers keep 0 <= index < Length().
  SuperValue AsRecord(std::int64_t index) const;
  SuperValue ValueByIndex(std::int64_t index) const;

  // The value text at the "."-separated `path`, or `def` when it leads nowhere.
  std::string StringByPath(std::string_view path, std::string_view def) const;

  // The value text of ValueByName(name), or `def` when that is none.
  std::string AsString(std::string_view name, std::string_view def) const;
  std::string StringByName(std::string_view name, std::string_view def) const;

  // The number an integer holds, exactly: an integer set by the program, or
  // one read from a JSON integer (optional "-", digits without a leading
  // zero) in the signed 64-bit range. None for every other value: strings,
  // numbers with a fraction or an exponent (1.0, 1e2), and integer texts
  // that the reader's run rule turns into another number (+5, 007, digits
  // beyond 64 bits), however their value text reads.
  std::optional<std::int64_t> ExactInteger() const;

  // The value text of this value (a string's decoded text, an integer's
  // digits, an object's indented form, ...).
  std::string ValueText() const;

  // On an object: every member value whose decoded name is `name`, in
  // document order (so every member that ValueByName(name) could find, and
  // the duplicates after it); empty otherwise. Decodes the object's names.
  // The handles refer into this tree.
  std::vector<SuperValue> ValuesByName(std::string_view name) const;

  // On an object: the decoded names of its members in document order,
  // duplicates kept; empty otherwise. For checks of a document's members
  // against the names a reader knows.
  std::vector<std::string> MemberNames() const;

  // Makes this value the string `value`; a member keeps its name and place.
  void SetString(std::string_view value);

  // Makes this value an empty array unless it is one, appends a new empty
  // object and returns a handle to it.
  SuperValue AppendObject();

  // On an object: replaces the value of the first member named `name`, or
  // adds a member at the end. The value becomes a string or an integer.
  SuperValue& SetKeyValue(std::string_view name, std::string_view value);
  SuperValue& SetKeyValue(std::string_view name, const char* value) {
    return SetKeyValue(name, std::string_view(value));
  }
  SuperValue& SetKeyValue(std::string_view name, std::int64_t value);
  SuperValue& SetKeyValue(std::string_view name, int value) {
    return SetKeyValue(name, static_cast<std::int64_t>(value));
  }

  // Alternating names and values, set in order with SetKeyValue. An odd count
  // stops the process with "kv Pairs 长度必须是双数" before anything is set.
  void SetKeyValues(std::initializer_list<SVArg> pairs);

  // compact true: the compact form; false: the indented form (CR LF, two
  // blanks per level).
  std::string AsJSONBytes(bool compact) const;
  std::string AsJSONString(bool compact) const;
  // Appends the same text to `out`, whose room is reused.
  void AppendJSON(bool compact, std::string& out) const;
  // AsJSONString(false).
  std::string ToString() const;

 private:
  friend struct sv_detail::Tree;
  SuperValue(std::shared_ptr<sv_detail::Tree> tree, sv_detail::Node* node)
      : tree_(std::move(tree)), node_(node) {}
  std::shared_ptr<sv_detail::Tree> tree_;
  sv_detail::Node* node_ = nullptr;
};

// A new root holding an empty object.
SuperValue NewSVObject();

// Reads a whole file (a leading UTF-8 byte-order mark is dropped) as JSON,
// however large; for configuration files use NewSVFromConfigFile. Errors:
// the file system's message (kNotFound, kIO); the reader's message, which
// quotes up to 32 bytes of the file (kParse).
std::expected<SuperValue, Error> NewSVFromFile(const std::string& path);

// Reads a configuration file as JSON: the file is read with ReadConfigFile
// (utils_file.h: a regular file of at most 16 MiB), a leading UTF-8
// byte-order mark is dropped. Configuration files hold passwords, so no
// error shows any byte of the file. Errors: those of ReadConfigFile, with
// their kinds; "JSON解析异常, 文件:<path>, 第<L>行第<C>列: <reason>" (kParse)
// with the place where reading stopped (LineColumnAt, counted after the
// mark) and the reader's fixed reason, e.g. "缺少值分隔符,"; and
// "read <path>: Cannot allocate memory" (kIO) when the document does not
// fit in memory.
std::expected<SuperValue, Error> NewSVFromConfigFile(const std::string& path);

// Reads `bytes` as JSON; an empty object when that fails or gives no value.
SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view bytes);

// Reads `bytes` as JSON (a byte-order mark is not dropped); the top-level
// value, or the reader's error (kParse), e.g. "解析在数据x处发生错误：未知的错误".
std::expected<SuperValue, Error> NewSVFromBytes(std::string_view bytes);

// Where reading JSON text stopped and why, without any byte of the text.
struct SVReadStop {
  std::size_t offset = 0;  // bytes of the text before the place where reading stopped
  std::string reason;      // the reader's fixed text, e.g. "缺少对象的结束返回符}"
};

// Reads `bytes` as JSON, as NewSVFromBytes does; on failure tells where and
// why reading stopped instead of quoting the text.
std::expected<SuperValue, SVReadStop> ParseSVBytes(std::string_view bytes);

// The place of byte `offset` in `text`, both counted from 1: the line is one
// more than the "\n" before the offset; the column is one more than the
// characters between the line's start and the offset, a character being a
// byte that does not continue a UTF-8 sequence (so "中" counts once). An
// offset past the end counts as the end.
struct TextPlace {
  std::size_t line = 1;
  std::size_t column = 1;
};
TextPlace LineColumnAt(std::string_view text, std::size_t offset);

// Reads `text` as JSON (ParseSVBytes), for the files websrv writes itself;
// the error (kParse) says where and why reading stopped, never quoting the
// text: "not JSON (line 1, column 9: <reason>)".
std::expected<SuperValue, Error> ParseJsonText(std::string_view text);

// Appends the text that the compact form (AsJSONString(true)) writes for a
// string value holding `text`, quotes included, so that a writer of records
// that makes no document writes the same bytes as one that does.
void AppendCompactJSONString(std::string& out, std::string_view text);

}  // namespace websrv

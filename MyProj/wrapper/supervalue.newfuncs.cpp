// Constructors of SuperValue documents: a new object, a file, a buffer.
#include "MyProj/wrapper/supervalue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include "MyProj/wrapper/supervalue.tree.h"
#include "utils/utils_file.h"

namespace websrv {

using sv_detail::Kind;
using sv_detail::Tree;

namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Joins operation, path and system text, as in "open a.json: No such file or directory".
std::string SystemMessage(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::error_code(err, std::generic_category()).message();
}

// Reads the tree's source text; the root, or where and why reading stopped.
std::expected<SuperValue, sv_detail::ReadStop> ReadStopped(std::shared_ptr<Tree> tree) {
  auto root = sv_detail::ReadText(*tree);
  if (!root) return std::unexpected(root.error());
  // The node is looked up before the call below, because once tree has been moved from it can no
  // longer be dereferenced.
  sv_detail::Node* node = tree->At(*root);
  return Tree::Handle(std::move(tree), node);
}

// Reads the tree's source text; the root, or the reader's message.
std::expected<SuperValue, Error> Read(std::shared_ptr<Tree> tree) {
  // Passes a copy of the pointer: when reading fails, the message still quotes bytes from this
  // tree's source.
  auto doc = ReadStopped(tree);
  if (!doc) return std::unexpected(Error{sv_detail::ReadStopMessage(*tree, doc.error()), ErrorKind::kParse});
  return std::move(*doc);
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

SuperValue NewSVObject() {
  auto tree = std::make_shared<Tree>();
  sv_detail::Node* root = tree->At(tree->NewNode(Kind::kObject));
  // An empty container has no last child; the reader opens its objects and arrays in the same
  // state.
  root->u.last = sv_detail::kNone;
  return Tree::Handle(std::move(tree), root);
}

std::expected<SuperValue, Error> NewSVFromFile(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // Saved at once, since building the message may make calls that change errno.
    const int err = errno;
    // ENOTDIR means a parent in the path is not a directory, so the file counts as missing too.
    const bool missing = err == ENOENT || err == ENOTDIR;
    return std::unexpected(Error{SystemMessage("open", path, err), missing ? ErrorKind::kNotFound : ErrorKind::kIO});
  }
  auto tree = std::make_shared<Tree>();
  std::string& text = tree->source;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    // A short count means end of file or a failure; ferror after the loop tells them apart.
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) return std::unexpected(Error{SystemMessage("read", path, errno), ErrorKind::kIO});
  // Must come before reading: the reader keeps pointers into source, and would reject the mark as
  // an invalid value.
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  // The reader gives a value for every text it accepts, so the message for
  // "no value" ("JSON解析异常, 文件:<path>") is never needed here.
  return Read(std::move(tree));
}

std::expected<SuperValue, Error> NewSVFromConfigFile(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return std::unexpected(text.error());
  // Deep nesting costs a node per byte: 16 MiB of "[" needs some 600 MiB.
  try {
    auto tree = std::make_shared<Tree>();
    tree->source = std::move(*text);
    if (tree->source.starts_with(kByteOrderMark)) tree->source.erase(0, kByteOrderMark.size());
    // tree is kept here because the failure path still counts lines in its source.
    auto doc = ReadStopped(tree);
    if (doc) return std::move(*doc);
    const TextPlace at = LineColumnAt(tree->source, doc.error().offset);
    return std::unexpected(Error{"JSON解析异常, 文件:" + path + ", 第" + std::to_string(at.line) + "行第" +
                                     std::to_string(at.column) + "列: " + doc.error().reason,
                                 ErrorKind::kParse});
  } catch (const std::bad_alloc&) {
    // Unwinding has already released the partly built tree, so there is memory again for this
    // message.
    return std::unexpected(Error{SystemMessage("read", path, ENOMEM), ErrorKind::kIO});
  }
}

std::expected<SuperValue, SVReadStop> ParseSVBytes(std::string_view bytes) {
  auto tree = std::make_shared<Tree>();
  tree->source.assign(bytes);
  // The tree can be given away here, as the offset and the fixed reason do not depend on it.
  auto doc = ReadStopped(std::move(tree));
  if (!doc) return std::unexpected(SVReadStop{doc.error().offset, doc.error().reason});
  return std::move(*doc);
}

TextPlace LineColumnAt(std::string_view text, std::size_t offset) {
  text = text.substr(0, std::min(offset, text.size()));
  TextPlace at;
  for (char c : text) {
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++at.column;
    }
  }
  return at;
}

std::expected<SuperValue, Error> ParseJsonText(std::string_view text) {
  auto parsed = ParseSVBytes(text);
  if (parsed) return std::move(*parsed);
  const TextPlace at = LineColumnAt(text, parsed.error().offset);
  return std::unexpected(Error{"not JSON (line " + std::to_string(at.line) + ", column " + std::to_string(at.column) +
                                   ": " + parsed.error().reason + ")",
                               ErrorKind::kParse});
}

std::expected<SuperValue, Error> NewSVFromBytes(std::string_view bytes) {
  auto tree = std::make_shared<Tree>();
  tree->source.assign(bytes);
  return Read(std::move(tree));
}

SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view bytes) {
  auto doc = NewSVFromBytes(bytes);
  // Any value that reads is returned as it is, so "123" gives a number, not an object; empty input
  // fails and gives the new object.
  return doc ? std::move(*doc) : NewSVObject();
}

}  // namespace websrv

// Constructors of SuperValue documents: a new object, a file, a buffer.
#include "MyProj/wrapper/supervalue.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "MyProj/wrapper/supervalue.tree.h"

namespace websrv {

using sv_detail::Kind;
using sv_detail::Tree;

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string SystemMessage(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::error_code(err, std::generic_category()).message();
}

// Reads the tree's source text; the root, or the reader's error.
std::expected<SuperValue, Error> Read(std::shared_ptr<Tree> tree) {
  auto root = sv_detail::ReadText(*tree);
  if (!root) return std::unexpected(root.error());
  sv_detail::Node* node = tree->At(*root);
  return Tree::Handle(std::move(tree), node);
}

}  // namespace

SuperValue NewSVObject() {
  auto tree = std::make_shared<Tree>();
  sv_detail::Node* root = tree->At(tree->NewNode(Kind::kObject));
  root->u.last = sv_detail::kNone;
  return Tree::Handle(std::move(tree), root);
}

std::expected<SuperValue, Error> NewSVFromFile(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(Error{SystemMessage("open", path, errno)});
  auto tree = std::make_shared<Tree>();
  std::string& text = tree->source;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) return std::unexpected(Error{SystemMessage("read", path, errno)});
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  // The reader gives a value for every text it accepts, so the message for
  // "no value" ("JSON解析异常, 文件:<path>") is never needed here.
  return Read(std::move(tree));
}

std::expected<SuperValue, Error> NewSVFromBytes(std::string_view bytes) {
  auto tree = std::make_shared<Tree>();
  tree->source.assign(bytes);
  return Read(std::move(tree));
}

SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view bytes) {
  auto doc = NewSVFromBytes(bytes);
  return doc ? std::move(*doc) : NewSVObject();
}

}  // namespace websrv

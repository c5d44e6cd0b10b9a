// The storage of a SuperValue tree, shared by the document operations
// (supervalue.cpp), the text form (supervalue.textform.cpp) and the
// constructors (supervalue.newfuncs.cpp). Not for other modules.
//
// A tree owns all of its values in one node arena: nodes are 24 bytes,
// addressed by 32-bit indices, and never move, so handles keep plain
// pointers. The children of an object or array form a circular list through
// `next` (the container keeps the last child). A member's name is an id in
// the tree's name table, so every record of a batch shares one copy of
// "sjbh". Short texts sit inside the node; longer ones in a byte arena, or,
// for text that was read, in the tree's copy of the source. Nothing is freed
// before the tree dies, and the tree dies without walking its values, so no
// depth of nesting can exhaust the stack.
#pragma once

#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "utils/error.h"

namespace websrv::sv_detail {

enum class Kind : std::uint8_t {
  kNull,
  kTrue,
  kFalse,
  kInt,
  kFloat,
  kString,
  kDateTime,
  kObject,
  kArray,
};

// Node flags.
inline constexpr std::uint8_t kSourceForm = 1;    // string held in source form
inline constexpr std::uint8_t kInline = 2;        // string bytes in u.inl
inline constexpr std::uint8_t kNamesDecoded = 4;  // object: names are decoded
// Integer read from text whose run is no JSON integer in the signed 64-bit
// range (1e5, +5, 007, digits beyond the range): its value is what the run
// rule gives (mostly 0), not the number the text means.
inline constexpr std::uint8_t kNotJsonInteger = 8;

inline constexpr std::uint32_t kNone = 0;  // index 0 is never a node
inline constexpr std::size_t kInlineMax = 8;
// Texts and strings are addressed with 32-bit lengths.
inline constexpr std::size_t kMaxText = 0xFFFFFFFFu;

struct Node {
  Kind kind;
  std::uint8_t flags;
  std::uint16_t spare;
  std::uint32_t name;  // name id; meaningful for members only
  std::uint32_t next;  // next sibling; the last child links to the first
  std::uint32_t len;   // string: bytes; object/array: number of children
  union {
    const char* str;
    char inl[kInlineMax];
    std::int64_t i;      // integer; date-time: Unix seconds
    float f;             // floating-point number
    std::uint32_t last;  // object/array: the last child, kNone when empty
  } u;

  bool IsContainer() const { return kind == Kind::kObject || kind == Kind::kArray; }
  std::string_view Str() const {
    return {(flags & kInline) ? u.inl : u.str, len};
  }
};
static_assert(sizeof(Node) == 24);

struct Tree {
  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // A new node of kind `k` with no children, no text and no name; its
  // payload is left for the caller unless it is a container.
  std::uint32_t NewNode(Kind k) {
    if (count_ == capacity_) AddBlock();
    std::uint32_t idx = count_++;
    *At(idx) = Node{k, 0, 0, 0, kNone, 0, {}};
    return idx;
  }
  Node* At(std::uint32_t i) const { return seg_[i >> kSegBits] + (i & kSegMask); }
  std::uint32_t node_count() const { return count_; }

  // Copies `s` into the byte arena; the bytes live as long as the tree.
  const char* Store(std::string_view s);

  // Value setters. They keep the node's name and sibling link.
  void SetText(Node* n, std::string_view decoded);        // copies
  void SetSource(Node* n, std::string_view source_text);  // points, no copy
  void SetInt(Node* n, std::int64_t v);
  void MakeEmpty(Node* n, Kind container);

  // Name table. Intern copies `name` unless it is already known; InternSource
  // keeps a view (for names inside `source`).
  std::uint32_t Intern(std::string_view name);
  static constexpr std::uint32_t kNoName = 0xFFFFFFFFu;
  // The id of `name`, or kNoName.
  std::uint32_t Lookup(std::string_view name);
  std::uint32_t InternSource(std::string_view name);
  std::string_view Name(std::uint32_t id) const { return names_[id]; }
  // True when name `id` is written the same with or without escaping.
  bool NameIsPlain(std::uint32_t id) const { return name_plain_[id] != 0; }
  // The id of the decoded form of name `id`.
  std::uint32_t DecodedName(std::uint32_t id);

  // Children.
  void Append(Node* parent, std::uint32_t child);
  Node* First(const Node* c) const { return At(At(c->u.last)->next); }
  // The child at `pos` (< c->len). Walking forward from the last position
  // asked for is cheap, so reading every index in order is linear, also an
  // array's inside a loop over an outer one (two containers are remembered).
  Node* Child(const Node* c, std::uint32_t pos);
  // Call when the children of `c` are dropped.
  void Forget(const Node* c) {
    for (auto& slot : cache_) {
      if (slot.c == c) slot.c = nullptr;
    }
  }

  // Member of object `obj` whose name matches `name`, by the name-matching
  // rule (may decode and mark the object's names); nullptr when none.
  // `id` receives the id of `name`, or kNoName when it has none.
  Node* FindMember(Node* obj, std::string_view name, std::uint32_t& id);
  Node* FindMember(Node* obj, std::string_view name) {
    std::uint32_t id;
    return FindMember(obj, name, id);
  }
  // Replaces the names of the members of `obj` by their decoded forms, once.
  void DecodeNames(Node* obj);

  static SuperValue Handle(std::shared_ptr<Tree> tree, Node* node) {
    return SuperValue(std::move(tree), node);
  }
  static Node* NodeOf(const SuperValue& v) { return v.node_; }
  static Tree& TreeOf(const SuperValue& v) { return *v.tree_; }

  // The text that was read, without a byte-order mark; strings and names in
  // source form point into it. Set once, before reading.
  std::string source;

 private:
  static constexpr unsigned kSegBits = 6;
  static constexpr std::uint32_t kSegMask = (1u << kSegBits) - 1;
  static constexpr std::uint32_t kMaxBlockNodes = 1u << 18;  // 6 MiB
  static constexpr std::size_t kMaxCharBlock = 4 << 20;

  void AddBlock();

  struct NameHash {
    std::size_t operator()(std::string_view s) const noexcept;
  };
  std::uint32_t AddName(std::string_view stored, std::size_t hash);

  std::vector<std::unique_ptr<Node[]>> node_blocks_;
  std::vector<Node*> seg_;  // every 64 nodes, the block address holding them
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 0;

  std::vector<std::unique_ptr<char[]>> char_blocks_;
  char* char_cur_ = nullptr;
  std::size_t char_left_ = 0;
  std::size_t char_block_size_ = 256;

  std::vector<std::string_view> names_;
  std::vector<std::uint32_t> decoded_;  // kNoDecoded until computed
  std::vector<std::uint8_t> name_plain_;
  std::unordered_map<std::string_view, std::uint32_t, NameHash> name_ids_;
  std::uint32_t name_cache_[64] = {};  // ids of names looked up lately, by hash

  struct ChildCache {
    const Node* c = nullptr;
    std::uint32_t pos = 0;
    std::uint32_t idx = 0;
  };
  ChildCache cache_[2];  // cache_[0] the latest
};

// Text form (supervalue.textform.cpp).

// Where and why reading stopped. `reason` is one of the reader's fixed
// texts; `quote` tells whether the reader's message shows the text from
// `offset` on (every reason but "无效的Json格式" does).
struct ReadStop {
  std::size_t offset;
  const char* reason;
  bool quote;
};

// Reads `tree.source` as JSON text into `tree`; the index of the top-level
// value, or where and why reading stopped.
std::expected<std::uint32_t, ReadStop> ReadText(Tree& tree);

// The reader's message for `stop`: "解析在数据<at most 32 bytes of the text
// from the offset>处发生错误：<reason>", or the reason alone.
std::string ReadStopMessage(const Tree& tree, const ReadStop& stop);

enum class Form { kCompact, kIndented, kValueText };
// Appends the written form of `n` to `out`. kValueText is the indented form
// with date-time values as quoted local date-time texts.
void WriteValue(Tree& tree, const Node* n, Form form, std::string& out);

// Appends the value text of a scalar (not object or array) to `out`; a
// string in source form is decoded and keeps its decoded text.
void AppendScalarText(Tree& tree, Node* n, std::string& out);

// Appends the decoding of text held in source form.
void DecodeSource(std::string_view src, std::string& out);
// True when the escape table leaves `s` unchanged in both forms.
bool IsPlainText(std::string_view s);
// True when decoding `src` gives `src` back (no backslash and no "%").
inline bool DecodesToItself(std::string_view src) {
  return src.find_first_of("\\%") == std::string_view::npos;
}

}  // namespace websrv::sv_detail

// The JSON document: tree storage, lookups and building.
#include "MyProj/wrapper/supervalue.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "MyProj/wrapper/supervalue.tree.h"

namespace websrv {
namespace sv_detail {

namespace {
// Holds a JSON document as nodes addressed by 32-bit index and lets SuperValue handles, each a
// tree and a node, read and change it in place. Texts sit in the node, in the tree's character
// blocks or in the source text itself. The children of a container form a ring: the container
// knows its last child, whose next is the first. Names are interned and compared by id, so an
// object's source-form names may need decoding before a lookup can be trusted to find nothing.
constexpr std::uint32_t kNoDecoded = 0xFFFFFFFFu;

// A length over 4 GiB cannot be held; only a program could ask for one.
void CheckLength(std::size_t n) {
  if (n > kMaxText) {
    std::fputs("SuperValue: 文本超过4GB\n", stderr);
    std::abort();
  }
}
}  // namespace

Tree::Tree() {
  // Index 0 is reserved for kNone.
  NewNode(Kind::kNull);
}

// Each block is as large as all earlier ones together until the cap, so the sizes run 64, 64, 128,
// 256.
void Tree::AddBlock() {
  // Blocks grow from 64 nodes to 262144, so a small document stays small and
  // a large one wastes little.
  std::uint32_t n = capacity_ == 0 ? 64 : std::min(capacity_, kMaxBlockNodes);
  // Written as a subtraction because capacity_ + n could itself wrap around in 32 bits.
  if (capacity_ > 0xFFFFFFFFu - n) {
    std::fputs("SuperValue: 节点数超过上限\n", stderr);
    std::abort();
  }
  // The vector holds owning pointers, so its growth moves no node and a Node* taken earlier stays
  // valid.
  node_blocks_.push_back(std::make_unique_for_overwrite<Node[]>(n));
  Node* block = node_blocks_.back().get();
  // Blocks differ in size, but every seg_ entry covers kSegMask + 1 nodes. This needs n to be a
  // multiple of that count.
  for (std::uint32_t s = 0; s < n; s += kSegMask + 1) seg_.push_back(block + s);
  capacity_ += n;
}

// The copy gets no terminator, so the caller must keep the length beside the pointer.
const char* Tree::Store(std::string_view s) {
  if (s.empty()) return "";
  if (s.size() > char_left_) {
    // If char_block_size_ were 4096, a text of 1025 bytes that does not fit would get its own
    // block, while one of 1024 would start a new shared block. The tail given up is thus shorter
    // than a quarter of that size.
    if (s.size() > char_block_size_ / 4) {
      // Large texts get a block of their own; the current block stays.
      char_blocks_.push_back(std::make_unique_for_overwrite<char[]>(s.size()));
      std::memcpy(char_blocks_.back().get(), s.data(), s.size());
      return char_blocks_.back().get();
    }
    char_blocks_.push_back(std::make_unique_for_overwrite<char[]>(char_block_size_));
    char_cur_ = char_blocks_.back().get();
    // Set before the size doubles: char_left_ must describe the block just allocated, or later
    // copies would run past its end.
    char_left_ = char_block_size_;
    if (char_block_size_ < kMaxCharBlock) char_block_size_ *= 2;
  }
  char* p = char_cur_;
  std::memcpy(p, s.data(), s.size());
  char_cur_ += s.size();
  char_left_ -= s.size();
  return p;
}

// Leaves next and name alone, so a member or element changes its value without losing its place in
// the container.
void Tree::SetText(Node* n, std::string_view decoded) {
  CheckLength(decoded.size());
  n->kind = Kind::kString;
  n->len = static_cast<std::uint32_t>(decoded.size());
  if (decoded.size() <= kInlineMax) {
    n->flags = kInline;
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (!decoded.empty()) std::memcpy(n->u.inl, decoded.data(), decoded.size());
  } else {
    n->flags = 0;
    n->u.str = Store(decoded);
  }
}

// Keeps a pointer into the source text and copies nothing, so that text must outlive the node's
// use of it.
void Tree::SetSource(Node* n, std::string_view source_text) {
  n->kind = Kind::kString;
  n->flags = kSourceForm;
  n->len = static_cast<std::uint32_t>(source_text.size());
  n->u.str = source_text.data();
}

void Tree::SetInt(Node* n, std::int64_t v) {
  n->kind = Kind::kInt;
  n->flags = 0;
  n->len = 0;
  n->u.i = v;
}

void Tree::MakeEmpty(Node* n, Kind container) {
  Forget(n);
  n->kind = container;
  n->flags = 0;
  n->len = 0;
  n->u.i = 0;
  n->u.last = kNone;
}

std::size_t Tree::NameHash::operator()(std::string_view s) const noexcept {
  // FNV-1a: names are short.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  // Folds high bits down, because name_cache_ picks its slot from the lowest six bits.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

// The id indexes names_, decoded_ and name_plain_, so the three grow together. The caller must
// have checked that the name is new, since two ids for one name would break comparison by id, and
// stored must point at lasting bytes because it is not copied.
std::uint32_t Tree::AddName(std::string_view stored, std::size_t hash) {
  auto id = static_cast<std::uint32_t>(names_.size());
  names_.push_back(stored);
  decoded_.push_back(kNoDecoded);
  name_plain_.push_back(IsPlainText(stored) ? 1 : 0);
  name_ids_.emplace(stored, id);
  name_cache_[hash & 63] = id;
  return id;
}

namespace {
// Names are short: a byte loop beats a call to memcmp.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
}  // namespace

std::uint32_t Tree::Lookup(std::string_view name) {
  // A batch looks up the same few names millions of times; a small cache in
  // front of the table saves most of the table lookups.
  std::size_t hash = NameHash()(name);
  std::uint32_t cached = name_cache_[hash & 63];
  // The slot may hold no real id, or another name with the same low six bits, hence the bound
  // check and the full comparison.
  if (cached < names_.size() && SameName(names_[cached], name)) return cached;
  auto it = name_ids_.find(name);
  if (it == name_ids_.end()) return kNoName;
  name_cache_[hash & 63] = it->second;
  return it->second;
}

std::uint32_t Tree::Intern(std::string_view name) {
  std::uint32_t id = Lookup(name);
  if (id != kNoName) return id;
  CheckLength(name.size());
  return AddName(std::string_view(Store(name), name.size()), NameHash()(name));
}

std::uint32_t Tree::InternSource(std::string_view name) {
  if (auto it = name_ids_.find(name); it != name_ids_.end()) return it->second;
  return AddName(name, NameHash()(name));
}

std::uint32_t Tree::DecodedName(std::uint32_t id) {
  if (decoded_[id] != kNoDecoded) return decoded_[id];
  std::uint32_t result = id;
  if (!DecodesToItself(names_[id])) {
    std::string text;
    DecodeSource(names_[id], text);
    result = Intern(text);
  }
  // Indexed afresh, because Intern may have grown decoded_ in the meantime.
  decoded_[id] = result;
  return result;
}

// Appending 7 to the ring 5, 6 sets 7's next to 5, 6's next to 7 and last to 7. The old last
// child's next must be read before it is overwritten.
void Tree::Append(Node* parent, std::uint32_t child) {
  Node* c = At(child);
  if (parent->len == 0) {
    c->next = child;
  } else {
    Node* last = At(parent->u.last);
    c->next = last->next;
    last->next = child;
  }
  parent->u.last = child;
  ++parent->len;
}

// Needs pos below c->len, so c must not be empty. The ring runs forward only: after position 10,
// position 12 costs two steps, but position 9 starts again from the first child. Entries are keyed
// by node address, so one must not survive the replacement of that node's children.
Node* Tree::Child(const Node* c, std::uint32_t pos) {
  std::uint32_t at = 0;
  std::uint32_t idx = At(c->u.last)->next;
  ChildCache* hit = cache_[0].c == c ? &cache_[0] : cache_[1].c == c ? &cache_[1] : nullptr;
  if (hit != nullptr && hit->pos <= pos) {
    at = hit->pos;
    idx = hit->idx;
  }
  for (; at < pos; ++at) idx = At(idx)->next;
  // Two slots let a caller alternate between two containers without losing its place in either.
  if (hit != &cache_[0]) cache_[1] = cache_[0];
  cache_[0] = ChildCache{c, pos, idx};
  return At(idx);
}

// On every path id ends as the name's id, or kNoName if it is not interned; MemberToSet relies on
// this.
Node* Tree::FindMember(Node* obj, std::string_view name, std::uint32_t& id) {
  // Names are interned, so equal names have equal ids.
  auto scan = [&](std::uint32_t id) -> Node* {
    if (id == kNoName || obj->len == 0) return nullptr;
    Node* m = First(obj);
    for (std::uint32_t k = 0; k < obj->len; ++k, m = At(m->next)) {
      if (m->name == id) return m;
    }
    return nullptr;
  };
  if (obj->len == 0) {
    // No member to match, and no names to decode.
    obj->flags |= kNamesDecoded;
    id = Lookup(name);
    return nullptr;
  }
  id = kNoName;
  bool looked_up = false;
  // A name with a backslash must not be tried against undecoded names: a backslash followed by n
  // would match the source spelling of a line feed.
  if (!(obj->flags & kNamesDecoded) && name.find('\\') == std::string_view::npos) {
    id = Lookup(name);
    looked_up = true;
    if (Node* m = scan(id)) return m;
  }
  if (!(obj->flags & kNamesDecoded)) {
    std::size_t known = names_.size();
    DecodeNames(obj);
    // Only an added name can turn an earlier kNoName into a real id, so otherwise the first lookup
    // still holds.
    if (names_.size() != known) looked_up = false;  // decoding added names
  }
  if (!looked_up) id = Lookup(name);
  return scan(id);
}

void Tree::DecodeNames(Node* obj) {
  // Decoding twice would corrupt names: two backslashes and n decode to one backslash and n, which
  // a second pass would turn into a line feed.
  if (obj->flags & kNamesDecoded) return;
  Node* m = obj->len > 0 ? First(obj) : nullptr;
  for (std::uint32_t k = 0; k < obj->len; ++k, m = At(m->next)) m->name = DecodedName(m->name);
  obj->flags |= kNamesDecoded;
}

}  // namespace sv_detail

using sv_detail::Kind;
using sv_detail::Node;
using sv_detail::Tree;

namespace {

// A position spelled as an optional "-" and decimal digits in the signed
// 64-bit range; none for any other text or a position outside the array.
std::optional<std::uint32_t> ArrayPosition(std::string_view name, std::uint32_t length) {
  std::int64_t pos = 0;
  const char* end = name.data() + name.size();
  if (name.empty() || name[0] == '+') return std::nullopt;
  // from_chars accepts leading zeros and a minus, so "007" is 7 and "-0" is 0, while "3x" stops
  // before the end and "-1" is negative; both give none.
  auto [ptr, ec] = std::from_chars(name.data(), end, pos);
  if (ec != std::errc() || ptr != end || pos < 0 || pos >= length) return std::nullopt;
  return static_cast<std::uint32_t>(pos);
}

}  // namespace

// Const covers the handle alone: a lookup may decode names and updates the tree's caches, so
// threads sharing a tree need a lock even for reading.
std::optional<SuperValue> SuperValue::ValueByName(std::string_view name) const {
  Tree& t = *tree_;
  if (node_->kind == Kind::kObject) {
    if (Node* m = t.FindMember(node_, name)) return SuperValue(tree_, m);
  } else if (node_->kind == Kind::kArray) {
    if (auto pos = ArrayPosition(name, node_->len)) return SuperValue(tree_, t.Child(node_, *pos));
  }
  return std::nullopt;
}

std::vector<SuperValue> SuperValue::ValuesByName(std::string_view name) const {
  std::vector<SuperValue> out;
  if (node_->kind != Kind::kObject || node_->len == 0) return out;
  Tree& t = *tree_;
  // Every member is compared by its decoded name, as FindMember's rule
  // would find it were it the first of its name.
  t.DecodeNames(node_);
  // Must follow DecodeNames, which may be what first interns the decoded name.
  const std::uint32_t id = t.Lookup(name);
  if (id == Tree::kNoName) return out;
  Node* m = t.First(node_);
  for (std::uint32_t k = 0; k < node_->len; ++k, m = t.At(m->next)) {
    if (m->name == id) out.push_back(SuperValue(tree_, m));
  }
  return out;
}

// Keeps member order, and a name held by two members appears twice.
std::vector<std::string> SuperValue::MemberNames() const {
  std::vector<std::string> out;
  if (node_->kind != Kind::kObject || node_->len == 0) return out;
  Tree& t = *tree_;
  t.DecodeNames(node_);
  Node* m = t.First(node_);
  for (std::uint32_t k = 0; k < node_->len; ++k, m = t.At(m->next)) out.emplace_back(t.Name(m->name));
  return out;
}

std::int64_t SuperValue::Length() const { return node_->IsContainer() ? node_->len : 0; }

bool SuperValue::IsObject() const { return node_->kind == Kind::kObject; }
bool SuperValue::IsArray() const { return node_->kind == Kind::kArray; }
bool SuperValue::IsString() const { return node_->kind == Kind::kString; }

std::optional<std::int64_t> SuperValue::ExactInteger() const {
  // A kInt node flagged kNotJsonInteger is refused too, although u.i holds a number.
  if (node_->kind != Kind::kInt || (node_->flags & sv_detail::kNotJsonInteger)) return std::nullopt;
  return node_->u.i;
}

SuperValue SuperValue::AsRecord(std::int64_t index) const {
  if (node_->IsContainer() && index >= 0 && index < node_->len) {
    return SuperValue(tree_, tree_->Child(node_, static_cast<std::uint32_t>(index)));
  }
  // Outside the callers' contract: a null value of its own, so nothing in the
  // tree is touched through it.
  return SuperValue(tree_, tree_->At(tree_->NewNode(Kind::kNull)));
}

SuperValue SuperValue::ValueByIndex(std::int64_t index) const { return AsRecord(index); }

// For "a.0.b" this takes member a, element 0 and then member b. Every dot splits, so a member with
// a dot in its name cannot be reached, and def is returned as soon as one step is missing.
std::string SuperValue::StringByPath(std::string_view path, std::string_view def) const {
  SuperValue cur = *this;
  for (;;) {
    std::size_t dot = path.find('.');
    auto next = cur.ValueByName(path.substr(0, dot));
    if (!next) return std::string(def);
    cur = std::move(*next);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return cur.ValueText();
}

std::string SuperValue::AsString(std::string_view name, std::string_view def) const {
  auto v = ValueByName(name);
  return v ? v->ValueText() : std::string(def);
}

std::string SuperValue::StringByName(std::string_view name, std::string_view def) const {
  return AsString(name, def);
}

std::string SuperValue::ValueText() const {
  std::string out;
  if (node_->IsContainer()) {
    sv_detail::WriteValue(*tree_, node_, sv_detail::Form::kValueText, out);
  } else {
    sv_detail::AppendScalarText(*tree_, node_, out);
  }
  return out;
}

SuperValue SuperValue::AppendObject() {
  Tree& t = *tree_;
  // A value of another kind loses its content here and becomes an array.
  if (node_->kind != Kind::kArray) t.MakeEmpty(node_, Kind::kArray);
  std::uint32_t obj = t.NewNode(Kind::kObject);
  t.Append(node_, obj);
  return SuperValue(tree_, t.At(obj));
}

namespace {

// The member of `obj` that a SetKeyValue for `name` writes to: the matching
// one (its former content dropped) or a new one at the end.
Node* MemberToSet(Tree& t, Node* obj, std::string_view name) {
  std::uint32_t id;
  if (Node* m = t.FindMember(obj, name, id)) {
    t.Forget(m);
    return m;
  }
  std::uint32_t idx = t.NewNode(Kind::kNull);
  Node* m = t.At(idx);
  // By now FindMember has decoded the object's names and set kNamesDecoded, so this already plain
  // name will not be decoded later.
  m->name = id != Tree::kNoName ? id : t.Intern(name);
  t.Append(obj, idx);
  return m;
}

}  // namespace

void SuperValue::SetString(std::string_view value) {
  tree_->Forget(node_);
  tree_->SetText(node_, value);
}

// Does nothing on a value that is not an object.
SuperValue& SuperValue::SetKeyValue(std::string_view name, std::string_view value) {
  if (node_->kind == Kind::kObject) tree_->SetText(MemberToSet(*tree_, node_, name), value);
  return *this;
}

SuperValue& SuperValue::SetKeyValue(std::string_view name, std::int64_t value) {
  if (node_->kind == Kind::kObject) tree_->SetInt(MemberToSet(*tree_, node_, name), value);
  return *this;
}

// Names and values alternate, so an odd count aborts before anything is written. Pairs apply in
// order, and a repeated name keeps its last value.
void SuperValue::SetKeyValues(std::initializer_list<SVArg> pairs) {
  if (pairs.size() % 2 != 0) {
    std::fputs("kv Pairs 长度必须是双数\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  for (auto it = pairs.begin(); it != pairs.end(); it += 2) {
    const auto& name = it->value();
    const auto& value = (it + 1)->value();
    // A name given as a number is used as its decimal text.
    char digits[24];
    std::string_view key;
    if (const auto* s = std::get_if<std::string_view>(&name)) {
      key = *s;
    } else {
      // The longest number, -9223372036854775808, has 20 characters, so the buffer suffices and
      // the result needs no error check.
      auto r = std::to_chars(digits, digits + sizeof digits, std::get<std::int64_t>(name));
      key = std::string_view(digits, r.ptr - digits);
    }
    if (const auto* s = std::get_if<std::string_view>(&value)) {
      SetKeyValue(key, *s);
    } else {
      SetKeyValue(key, std::get<std::int64_t>(value));
    }
  }
}

std::string SuperValue::AsJSONBytes(bool compact) const {
  std::string out;
  AppendJSON(compact, out);
  return out;
}

// AsJSONBytes, AsJSONString and ToString all end here, where compact picks the form.
void SuperValue::AppendJSON(bool compact, std::string& out) const {
  sv_detail::WriteValue(*tree_, node_, compact ? sv_detail::Form::kCompact : sv_detail::Form::kIndented,
                        out);
}

std::string SuperValue::AsJSONString(bool compact) const { return AsJSONBytes(compact); }

std::string SuperValue::ToString() const { return AsJSONString(false); }

}  // namespace websrv

// The text of a site's batch, made a block of records at a time.
#include "websrv/batch_text.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace websrv {
namespace {

constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t RoundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

GrowingText::GrowingText(std::size_t reserve) { Reserve(std::max(reserve, kHuge), 0); }

GrowingText::~GrowingText() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

// Reserves room of `bytes` (halving on refusal, but never below `at_least`)
// and moves the text there.
void GrowingText::Reserve(std::size_t bytes, std::size_t at_least) {
  bytes = RoundUp(std::max(bytes, at_least), kHuge);
  void* p = MAP_FAILED;
  while (true) {
    // Address space only: no memory is committed, and the room is aligned to
    // 2 MiB so that it can be backed by huge pages.
    p = mmap(nullptr, bytes + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) break;
    std::size_t half = RoundUp(bytes / 2, kHuge);
    if (half < at_least || half < kHuge || half == bytes) throw std::bad_alloc();
    bytes = half;
  }
  auto* base = reinterpret_cast<char*>(RoundUp(reinterpret_cast<std::uintptr_t>(p), kHuge));
  if (size_ > 0) {
    std::size_t need = RoundUp(size_, kHuge);
    if (mprotect(base, need, PROT_READ | PROT_WRITE) != 0) {
      munmap(p, bytes + kHuge);
      throw std::bad_alloc();
    }
    (void)madvise(base, need, MADV_HUGEPAGE);
    std::memcpy(base, base_, size_);
    committed_ = mapped_ = need;
  } else {
    committed_ = mapped_ = 0;
  }
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
  mapping_ = p;
  mapping_size_ = bytes + kHuge;
  base_ = base;
  reserved_ = bytes;
}

void GrowingText::Grow(std::size_t n) {
  if (n > reserved_ - size_) {
    if (n > SIZE_MAX / 4 - size_) throw std::bad_alloc();
    Reserve(2 * (size_ + n), size_ + n);
  }
  const std::size_t need = size_ + n;
  if (committed_ == 0 && need <= kHuge) {
    // Most batches are small: their first 2 MiB are ordinary pages, faulted
    // in as they are written, so a batch of a few records does not cost the
    // zeroing of a whole huge page.
    if (mprotect(base_, kHuge, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    committed_ = mapped_ = kHuge;
    return;
  }
  if (need > committed_) {
    // Commit in steps that double, so a large text takes few calls.
    std::size_t to = std::min(reserved_, RoundUp(std::max(need, 2 * committed_), kHuge));
    if (mprotect(base_ + committed_, to - committed_, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    // Only hints: where the kernel declines, pages are faulted in as usual.
    (void)madvise(base_ + committed_, to - committed_, MADV_HUGEPAGE);
    committed_ = to;
  }
  // Map the pages a huge page at a time, ahead of the writing, in one call
  // each rather than one fault per 4 KiB page.
  std::size_t to = std::min(committed_, RoundUp(need, kHuge));
  if (to > mapped_) {
    (void)madvise(base_ + mapped_, to - mapped_, MADV_POPULATE_WRITE);
    mapped_ = to;
  }
}

BatchText::BatchText(std::size_t records_per_block) : per_block_(std::max<std::size_t>(records_per_block, 1)) {}

SuperValue BatchText::NewRecord() {
  if (in_block_ == per_block_) WriteBlock();
  if (!block_) block_ = NewSVObject();
  ++in_block_;
  ++records_;
  return block_->AppendObject();
}

// The block's text is "[r1,...,rk]"; the batch text gets "[r1,...,rk" for the
// first block and ",r1,...,rk" for the others, and its "]" at the end.
void BatchText::WriteBlock() {
  if (!block_) return;
  block_text_.clear();
  block_->AppendJSON(true, block_text_);
  block_.reset();
  const bool first = records_ == in_block_;
  in_block_ = 0;
  text_.Append(first ? '[' : ',');
  text_.Append(std::string_view(block_text_).substr(1, block_text_.size() - 2));
}

std::string_view BatchText::Finish() {
  if (!finished_) {
    finished_ = true;
    WriteBlock();
    if (records_ == 0) {
      text_.Append(NewSVObject().AsJSONString(true));
    } else {
      text_.Append(']');
    }
    block_text_ = std::string();
  }
  return text_.view();
}

}  // namespace websrv

// The text of a site's batch, made while its records are added.
//
// A batch of a million rows has three million records. Held as one document
// tree they take over 400 MB, and every one of those bytes is fresh memory
// that the kernel must zero before the tree can be written out. Here the
// records are built as SuperValue objects a block at a time; when a block is
// full its compact text joins the batch text and the block's tree goes, so
// the next block reuses the same, cache-warm memory. The text is exactly the
// compact text of one document that holds all the records in an array, or
// "{}" (the batch's empty object) when there is none.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {

// A text that grows in place: its room is address space reserved up front,
// and memory is committed (and its pages mapped, 2 MiB at a time) only as
// the text reaches it, so a text of hundreds of megabytes is never copied or
// faulted in twice while it grows. When the reserved room runs out, the text
// moves once to a room twice as large.
class GrowingText {
 public:
  // `reserve`: bytes of address space to reserve at first; less is taken
  // when the system refuses that much.
  explicit GrowingText(std::size_t reserve = kDefaultReserve);
  ~GrowingText();
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;

  void Append(std::string_view s) {
    if (s.size() > room_left()) Grow(s.size());
    if (!s.empty()) std::memcpy(base_ + size_, s.data(), s.size());
    size_ += s.size();
  }
  void Append(char c) { Append(std::string_view(&c, 1)); }
  std::string_view view() const { return {base_ ? base_ : "", size_}; }
  std::size_t size() const { return size_; }
  std::size_t reserved() const { return reserved_; }

  static constexpr std::size_t kDefaultReserve = std::size_t{64} << 30;

 private:
  std::size_t room_left() const { return mapped_ - size_; }
  // Makes room for `n` more bytes (throws std::bad_alloc when there is none).
  void Grow(std::size_t n);
  void Reserve(std::size_t bytes, std::size_t at_least);

  char* base_ = nullptr;
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  std::size_t reserved_ = 0;   // usable bytes from base_
  std::size_t committed_ = 0;  // readable and writable bytes from base_
  std::size_t mapped_ = 0;     // bytes from base_ whose pages are mapped
  std::size_t size_ = 0;
};

class BatchText {
 public:
  explicit BatchText(std::size_t records_per_block = kRecordsPerBlock);
  BatchText(const BatchText&) = delete;
  BatchText& operator=(const BatchText&) = delete;

  // A new, empty record object at the end of the batch. It may be set until
  // the next NewRecord or Finish; changes after that are not in the text.
  SuperValue NewRecord();

  // Closes the text and returns it; no record may be added afterwards. The
  // view lives as long as this BatchText.
  std::string_view Finish();

  std::size_t records() const { return records_; }

  static constexpr std::size_t kRecordsPerBlock = 4096;

 private:
  void WriteBlock();

  std::size_t per_block_;
  std::size_t in_block_ = 0;
  std::size_t records_ = 0;
  bool finished_ = false;
  std::optional<SuperValue> block_;
  std::string block_text_;
  GrowingText text_;
};

}  // namespace websrv

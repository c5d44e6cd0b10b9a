// The batch text made block by block must be the text of the whole batch
// document, byte for byte, whatever the block size.
#include "websrv/batch_text.h"

#include <gtest/gtest.h>

#include <string>

namespace websrv {
namespace {

// Record `i` of a test batch, with texts that the writer must escape.
void FillRecord(SuperValue record, int i) {
  static const char* const kValues[] = {"-40.6548989", "", "say \"hi\"\\", "桥梁 %2F /", "\x01\t\n", "0"};
  record.SetKeyValues({"sjbh", i % 3 == 0 ? "JY03-e" : "JY03-n"});
  record.SetKeyValues({"time", 1718409600000LL + i * 1000LL});
  record.SetKeyValues({"f1", kValues[i % 6]});
  record.SetKeyValues({"f2", "0"});
  if (i % 5 == 4) record.SetKeyValue("time", "later");  // replaced in place
}

std::string WholeBatch(int records) {
  SuperValue batch = NewSVObject();
  for (int i = 0; i < records; ++i) FillRecord(batch.AppendObject(), i);
  return batch.AsJSONString(true);
}

TEST(BatchTextTest, BlocksGiveTheTextOfTheWholeBatch) {
  for (std::size_t per_block : {std::size_t{1}, std::size_t{2}, std::size_t{3}, BatchText::kRecordsPerBlock}) {
    for (int records : {0, 1, 2, 3, 4, 7, 4096, 4097, 10000}) {
      SCOPED_TRACE("per block " + std::to_string(per_block) + ", records " + std::to_string(records));
      BatchText batch(per_block);
      for (int i = 0; i < records; ++i) FillRecord(batch.NewRecord(), i);
      EXPECT_EQ(static_cast<std::size_t>(records), batch.records());
      const std::string expected = WholeBatch(records);
      EXPECT_EQ(expected, batch.Finish());
      EXPECT_EQ(expected, batch.Finish());  // finishing again changes nothing
    }
  }
}

TEST(BatchTextTest, EmptyBatchIsTheEmptyObject) {
  BatchText batch;
  EXPECT_EQ("{}", batch.Finish());
}

TEST(GrowingTextTest, KeepsEveryByteWhenItOutgrowsItsRoom) {
  // A room of 2 MiB must move several times, by small and large appends.
  GrowingText text(1);
  EXPECT_EQ(std::size_t{2} << 20, text.reserved());
  std::string expected;
  std::string piece;
  for (int i = 0; i < 3000; ++i) {
    piece.assign(static_cast<std::size_t>(i % 4001), static_cast<char>('a' + i % 26));
    text.Append(piece);
    expected += piece;
  }
  const std::string big(7 << 20, 'Z');
  text.Append(big);
  expected += big;
  text.Append('!');
  expected += '!';
  EXPECT_GT(text.reserved(), std::size_t{9} << 20);
  EXPECT_EQ(expected.size(), text.size());
  EXPECT_TRUE(text.view() == expected);
}

TEST(GrowingTextTest, EmptyTextIsAnEmptyView) {
  GrowingText text;
  EXPECT_EQ("", text.view());
  text.Append("");
  EXPECT_EQ(0u, text.size());
}

}  // namespace
}  // namespace websrv

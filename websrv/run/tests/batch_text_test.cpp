// The batch text written record by record into its spool must be the text of
// the whole batch document, byte for byte, and a spool that cannot be
// written must say so rather than give a text cut short.
#include "websrv/run/batch_text.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <string>

#include "MyProj/wrapper/supervalue.h"

namespace websrv {
namespace {

struct Record {
  std::string name;
  std::int64_t millis;
  std::string value;
};

// Records whose texts the writer must escape as the document does: quotes,
// backslashes, apostrophes, controls, C1 controls, line separators, Chinese
// and four-byte characters, bytes that are not UTF-8, a value larger than a
// block, and the extremes of the time.
std::vector<Record> TrickyRecords() {
  const std::string kValues[] = {"-40.6548989", "", "say \"hi\"\\", "can't", "桥梁 %2F /", "\x01\t\n\x7f",
                                 "\xc2\x85\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xff\xfe\x80", "a\xe4\xb8", "0",
                                 std::string(BatchText::kBlock + 17, 'x')};
  const std::string kNames[] = {"JY03-e", "JY03-n", "站\"1'-u"};
  const std::int64_t kMillis[] = {0, 1718409600000, -62135596800000, INT64_MIN, INT64_MAX};
  std::vector<Record> out;
  for (std::size_t i = 0; i < std::size(kValues) * 3; ++i) {
    // Three records a row, as a run makes them: the same time, then another.
    out.push_back({kNames[i % 3], kMillis[(i / 3) % 5], kValues[i % std::size(kValues)]});
  }
  return out;
}

// The compact text of one document that holds `records`, as the batch was
// first made.
std::string DocumentText(const std::vector<Record>& records) {
  SuperValue batch = NewSVObject();
  for (const auto& r : records) {
    SuperValue record = batch.AppendObject();
    record.SetKeyValues({"sjbh", r.name});
    record.SetKeyValues({"time", static_cast<long long>(r.millis)});
    record.SetKeyValues({"f1", r.value});
    record.SetKeyValues({"f2", "0"});
  }
  return batch.AsJSONString(true);
}

std::unique_ptr<BatchText> NewBatch() {
  auto batch = BatchText::Create(::testing::TempDir());
  EXPECT_TRUE(batch) << batch.error().message;
  return std::move(*batch);
}

TEST(BatchTextTest, RecordsGiveTheTextOfTheWholeDocument) {
  const std::vector<Record> tricky = TrickyRecords();
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, tricky.size(), std::size_t{5000}}) {
    SCOPED_TRACE("records " + std::to_string(count));
    std::vector<Record> records;
    for (std::size_t i = 0; i < count; ++i) records.push_back(tricky[i % tricky.size()]);
    auto batch = NewBatch();
    for (const auto& r : records) batch->AddRecord(BatchText::RecordStart(r.name), r.millis, r.value);
    ASSERT_TRUE(batch->Finish());
    const std::string want = DocumentText(records);
    auto got = batch->Text();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == want) << "first bytes: " << got->substr(0, 200) << "\nwant: " << want.substr(0, 200);
    EXPECT_EQ(count, batch->records());
    EXPECT_EQ(want.size(), batch->size());
    // Its form encoding, written beside it, is the upload's data field.
    std::string form;
    AppendFormEncoded(form, want);
    EXPECT_TRUE(batch->FormText().value_or("") == form);
    EXPECT_EQ(form.size(), batch->formSize());
    EXPECT_EQ(form.size(), batch->formFile().size);
  }
}

TEST(BatchTextTest, EmptyBatchIsTheEmptyObject) {
  auto batch = NewBatch();
  ASSERT_TRUE(batch->Finish());
  EXPECT_EQ("{}", batch->Text().value_or("?"));
}

TEST(SpoolTest, DirectoryThatCannotHoldItIsAClearError) {
  auto spool = Spool::Create("/nonexistent/websrv");
  ASSERT_FALSE(spool);
  EXPECT_EQ("cannot make a spool file in \"/nonexistent/websrv\": No such file or directory", spool.error().message);
}

// Appends smaller and larger than the buffer, across its end, come back
// whole; the file has no name, so nothing is left in the directory.
TEST(SpoolTest, KeepsEveryByteAcrossItsBuffer) {
  const std::string dir = ::testing::TempDir() + "/spool-bytes";
  std::filesystem::create_directories(dir);
  auto spool = Spool::Create(dir);
  ASSERT_TRUE(spool) << spool.error().message;
  std::string want;
  for (std::size_t n : {std::size_t{3}, Spool::kBuffer - 1, std::size_t{2}, 2 * Spool::kBuffer + 5, std::size_t{0},
                        std::size_t{7}}) {
    const std::string piece(n, static_cast<char>('a' + want.size() % 26));
    (*spool)->Append(piece);
    want += piece;
  }
  ASSERT_TRUE((*spool)->Flush());
  EXPECT_EQ(want.size(), (*spool)->size());
  EXPECT_TRUE((*spool)->ReadAll().value_or("") == want);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// A disk that fills up (here: the file size limit) is the spool's error,
// and the batch's Finish says so: its text is incomplete.
void FillTheLimitedDisk() {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{Spool::kBuffer, Spool::kBuffer};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto batch = NewBatch();
  const BatchText::Column start = BatchText::RecordStart("JY03-e");
  for (int i = 0; i < 100000; ++i) batch->AddRecord(start, i, "-40.6548989");
  auto finished = batch->Finish();
  std::fprintf(stderr, "%s\n", finished ? "finished" : finished.error().message.c_str());
  std::_Exit(finished ? 1 : 0);
}

TEST(SpoolTest, WriteThatFailsIsKeptAndFinishSaysSo) {
  // The child starts afresh: earlier tests' writing threads may not have
  // quite gone yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FillTheLimitedDisk(), ::testing::ExitedWithCode(0),
              "cannot write the spool file in \".*\": File too large");
}

}  // namespace
}  // namespace websrv

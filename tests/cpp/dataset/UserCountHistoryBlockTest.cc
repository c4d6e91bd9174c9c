/*
 * Checks a block that turns the counts recorded for a key into features, and the tracker that
 * keeps those counts by key and period. A row sent through a recording block adds its count to the
 * tracker; a block on the same tracker then reads the periods up to the row's date. The tracker
 * sums into two generations of cells, and the dates of recorded batches move its window, which in
 * time drops old counts. Several tests send the same rows through a serial and a parallel or
 * read-ahead path and compare values and raw cells. The last tests build the saved bytes by hand
 * and so pin their layout.
 */
#include <velmora/dataset/TimeObject.h>
#include <velmora/dataset/blocks/UserCountHistoryBlock.h>

#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/blocks/DateBlock.h>

#include <dataset/BlockRows.h>
#include <support/ErrorText.h>
#include <support/PointerStreams.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::dataset {
namespace {

using testing::denseValues;
using testing::explain;
using Row = std::vector<std::string>;

// Builds a tracker that several blocks can share through the pointer, which is how one block here
// reads what another recorded. A granularity of 0 makes the periods one day long.
QuantityHistoryTrackerPtr smallTracker(uint32_t lookahead,
                                       uint32_t history_length,
                                       uint32_t granularity = 0,
                                       uint32_t buckets = 1024) {
  return std::make_shared<QuantityHistoryTracker>(lookahead, history_length,
                                                  granularity, 3, buckets);
}

// Columns: key 0, count 1, date 2.
std::shared_ptr<UserCountHistoryBlock> block(QuantityHistoryTrackerPtr tracker,
                                             bool update, bool include) {
  return std::make_shared<UserCountHistoryBlock>(0, 1, 2, std::move(tracker),
                                                 update, include);
}

int64_t seconds(const std::string& date) {
  return TimeObject(date, "%Y-%m-%d").secondsSinceEpoch();
}

void expectNear(const std::vector<float>& actual,
                const std::vector<float>& expected) {
  // The lengths have to agree before the loop indexes both vectors; on a mismatch this leaves the
  // helper, not the test that called it.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) {
    EXPECT_NEAR(actual[i], expected[i], 1e-5) << "value " << i;
  }
}

// Records 1, 2 and 6 for key k on 8, 9 and 10 May 2023.
void recordMay(const QuantityHistoryTrackerPtr& tracker) {
  // There is no separate recording call: featurizing a row through a block with update set is what
  // adds its count, so the values returned below are dropped.
  auto recorder = block(tracker, true, false);
  for (const Row& row : {Row{"k", "1", "2023-05-08"}, Row{"k", "2", "2023-05-09"},
                         Row{"k", "6", "2023-05-10"}}) {
    denseValues(*recorder, row);
  }
}

TEST(UserCountHistoryBlockTest, ReadsThePeriodsEndingLookaheadBeforeTheRow) {
  auto tracker = smallTracker(0, 3);
  recordMay(tracker);
  auto reader = block(tracker, false, false);
  Row row{"k", "100", "2023-05-10"};
  // The counts 1, 2 and 6 have the mean 3, which leaves -2, -1 and 3; their length is sqrt(4 + 1 +
  // 9) = sqrt(14). The 100 of the row itself plays no part, as the reader neither includes nor
  // records it.
  float n = std::sqrt(14.0f);
  expectNear(denseValues(*reader, row), {-2 / n, -1 / n, 3 / n});
  EXPECT_EQ(explain(*reader, 0, row).keyword,
            "between 2023-05-08 and 2023-05-09 value is lower than usual");
  EXPECT_EQ(explain(*reader, 2, row).keyword,
            "between 2023-05-10 and 2023-05-11 value is higher than usual");
  // Three periods give the features 0 to 2, so 3 is the first index out of range.
  EXPECT_THROW(explain(*reader, 3, row), std::out_of_range);

  auto ahead = smallTracker(1, 3);
  recordMay(ahead);
  auto ahead_reader = block(ahead, false, false);
  // A lookahead of 1 ends the window a day earlier, on 7, 8 and 9 May with counts 0, 1 and 2. The
  // mean is 1, leaving -1, 0 and 1 with length sqrt(2).
  float m = std::sqrt(2.0f);
  expectNear(denseValues(*ahead_reader, row), {-1 / m, 0, 1 / m});
  EXPECT_EQ(explain(*ahead_reader, 0, row).keyword,
            "between 2023-05-07 and 2023-05-08 value is lower than usual");
}

TEST(UserCountHistoryBlockTest, EqualAndSinglePeriods) {
  auto tracker = smallTracker(0, 2);
  auto recorder = block(tracker, true, false);
  denseValues(*recorder, {"k", "4", "2023-05-09"});
  denseValues(*recorder, {"k", "4", "2023-05-10"});
  auto reader = block(tracker, false, false);
  Row row{"k", "", "2023-05-10"};
  // Equal counts are all 0 once the mean is taken off, so their length is 0 too and the division
  // has to be left out, or the features would be NaN.
  expectNear(denseValues(*reader, row), {0, 0});
  EXPECT_EQ(explain(*reader, 1, row).keyword,
            "between 2023-05-10 and 2023-05-11 value is same as usual");
  // Nothing recorded for this key: all zeros, nothing divided.
  expectNear(denseValues(*reader, {"other", "", "2023-05-10"}), {0, 0});

  auto single = smallTracker(0, 1);
  auto single_recorder = block(single, true, false);
  denseValues(*single_recorder, {"k", "2.5", "2023-05-10"});
  denseValues(*single_recorder, {"k", "2.5", "2023-05-10"});
  // A single period is returned as the plain sum, 2.5 + 2.5 = 5. Taking off the mean would make it
  // 0 whatever was recorded.
  expectNear(denseValues(*block(single, false, false), row), {5});
}

TEST(UserCountHistoryBlockTest, QuantityTexts) {
  struct Case {
    std::string text;
    float quantity;
  };
  const ColumnIdentifier column(std::string("count"));
  // An empty text and nan count as 0; a NaN added to a cell would stay in its sum for good. 1e-40
  // is still a denormal float, while 1e-300 is too small for a float and becomes 0.
  for (const Case& c : std::vector<Case>{{"nan", 0},
                                         {"", 0},
                                         {"  3.5", 3.5},
                                         {"-2", -2},
                                         {"1e-40", 1e-40f},
                                         {"1e-300", 0}}) {
    EXPECT_EQ(UserCountHistoryBlock::readQuantity(c.text, column), c.quantity)
        << c.text;
  }
  // A count is read whole: text after the number is no count.
  for (std::string text : {"abc", "12abc", "1 2"}) {
    EXPECT_EQ(velmora::testing::errorOf([&] {
                UserCountHistoryBlock::readQuantity(text, column);
              }),
              "Invalid row '" + text + "' in column 'count'.");
  }
  for (std::string text : {"inf", "-inf"}) {
    EXPECT_EQ(velmora::testing::errorOf([&] {
                UserCountHistoryBlock::readQuantity(text, column);
              }),
              "Invalid row '" + text + "' in column 'count': " + text +
                  " is not a finite number.");
  }
  // A finite text too large for a float gets its own message, apart from that for a written
  // infinity.
  EXPECT_EQ(velmora::testing::errorOf([&] {
              UserCountHistoryBlock::readQuantity("1e40", column);
            }),
            "Invalid row '1e40' in column 'count': 1e40 is outside the range "
            "of a 32-bit float.");
}

TEST(UserCountHistoryBlockTest, UpdateRuleOfRecordingAndIncluding) {
  struct Case {
    bool include;
    bool update;
    float own_value;  // the row's own period as featurized
    float recorded;   // left in the tracker afterwards
  };
  // Including decides whether the row sees its own 7, updating whether the 7 stays. With include
  // alone the row sees 7 and the tracker is left at 0; with update alone it sees 0 and leaves 7
  // for later rows.
  for (const Case& c : std::vector<Case>{{true, true, 7, 7},
                                         {true, false, 7, 0},
                                         {false, true, 0, 7},
                                         {false, false, 0, 0}}) {
    // With lookahead the row's own period is not read, but written alike.
    for (uint32_t lookahead : {0u, 1u}) {
      // One period of history keeps the features as plain sums, so the 7 can be compared directly.
      auto tracker = smallTracker(lookahead, 1);
      auto subject = block(tracker, c.update, c.include);
      Row row{"k", "7", "2023-05-10"};
      // With a lookahead of 1 the window is the day before the row, where nothing was recorded.
      expectNear(denseValues(*subject, row),
                 {lookahead == 0 ? c.own_value : 0});
      // Read from lookahead days later, the one period is the row's own.
      auto own = [&] {
        return tracker->getHistory("k", seconds("2023-05-10") +
                                            lookahead * 86400)[0];
      };
      EXPECT_FLOAT_EQ(own(), c.recorded) << c.include << c.update << lookahead;
      // Explaining never leaves anything behind.
      explain(*subject, 0, row);
      EXPECT_FLOAT_EQ(own(), c.recorded);
    }
  }
}

TEST(UserCountHistoryBlockTest, GenerationsOfTheWindow) {
  // Span of a generation: 2 daily periods.
  QuantityHistoryTracker tracker(0, 2, 0, 3, 64);
  int64_t day = 86400;
  int64_t t0 = seconds("2023-05-10");
  tracker.updateWindow(t0);
  EXPECT_EQ(tracker.windowStart(), t0);
  tracker.addQuantity("k", t0, 1);
  tracker.updateWindow(t0 - 5 * day);  // earlier: moves back, keeps counts
  EXPECT_EQ(tracker.windowStart(), t0 - 5 * day);
  // getHistory lists the periods from oldest to newest, so with two periods index 1 is the day of
  // t0 itself.
  EXPECT_FLOAT_EQ(tracker.getHistory("k", t0)[1], 1);
  tracker.updateWindow(t0 - 4 * day);  // inside the span
  EXPECT_EQ(tracker.windowStart(), t0 - 5 * day);
  // The window starts at t0 - 5 days and spans 2, so this date is the first one past it. The
  // counts move to the older generation, which getHistory still adds in.
  tracker.updateWindow(t0 - 3 * day);  // one generation on: still readable
  EXPECT_FLOAT_EQ(tracker.getHistory("k", t0)[1], 1);
  // The window turns once more, and the generation that held the count is given up.
  tracker.updateWindow(t0);  // two generations on: gone
  EXPECT_FLOAT_EQ(tracker.getHistory("k", t0)[1], 0);
}

TEST(UserCountHistoryBlockTest, OnlyRecordingBlocksMoveTheWindow) {
  auto tracker = smallTracker(0, 2);
  auto recorder = block(tracker, true, false);
  auto reader = block(tracker, false, false);
  std::vector<std::string> early{"k,3,2023-05-10"};
  // A year later than the recorded row. Had the reader moved the window to this date, windowStart
  // would no longer be 10 May 2023.
  std::vector<std::string> late{"k,,2024-05-10"};
  CsvBatchRef early_batch(early, ',', std::nullopt);
  recorder->prepareForBatch(early_batch);
  denseValues(*recorder, {"k", "3", "2023-05-10"});
  CsvBatchRef late_batch(late, ',', std::nullopt);
  reader->prepareForBatch(late_batch);
  reader->prepareForBatch(late_batch);
  EXPECT_EQ(tracker->windowStart(), seconds("2023-05-10"));
  EXPECT_FLOAT_EQ(tracker->getHistory("k", seconds("2023-05-10"))[1], 3);
}

TEST(UserCountHistoryBlockTest, PeriodsAndDates) {
  QuantityHistoryTracker weekly(0, 1, 1, 1, 8);
  // Periods are counted in whole lengths from 1970-01-01, a Thursday, so weeks begin on Thursdays.
  // 10 May 2023 is day 19487, and 19487 / 7 = 2783 whole weeks lead to day 19481, 4 May.
  EXPECT_EQ(UserCountHistoryBlock::formatDate(
                weekly.periodStart(seconds("2023-05-10"))),
            "2023-05-04");  // a Thursday
  QuantityHistoryTracker daily(0, 1, 0, 1, 8);
  // Before 1970 periods round toward zero: the later boundary.
  EXPECT_EQ(daily.periodStart(-86400 - 10), -86400);
  EXPECT_EQ(UserCountHistoryBlock::formatDate(-86400), "1969-12-31");
  EXPECT_EQ(UserCountHistoryBlock::formatDate(seconds("2024-02-29")),
            "2024-02-29");
  // The key of a period joins the user key and the start of the period in seconds, sign included.
  EXPECT_EQ(QuantityHistoryTracker::periodKey("k", -86400), "k_-86400");
  EXPECT_THROW(QuantityHistoryTracker(0, 1, 4, 1, 8), std::invalid_argument);
  // Granularity 3 means periods of 30 days, not calendar months. 15 February 1970 is day 45, in
  // the period from day 30, 31 January, to day 60, 2 March.
  auto monthly = smallTracker(0, 1, 3);
  EXPECT_EQ(explain(*block(monthly, false, false), 0,
                    {"k", "", "1970-02-15"})
                .keyword,
            "between 1970-01-31 and 1970-03-02 value is same as usual");
}

TEST(UserCountHistoryBlockTest, ParallelRowsGiveTheSequentialCells) {
  std::vector<Row> rows;
  for (int i = 0; i < 2000; i++) {
    // Small whole numbers add up exactly in a float, so the cells come out the same in whatever
    // order the threads add. Fractions could differ in the last bits.
    rows.push_back({"k" + std::to_string(i % 7), std::to_string(i % 5),
                    "2023-05-" + std::to_string(10 + i % 3)});
  }
  auto sequential = smallTracker(0, 3);
  auto parallel = smallTracker(0, 3);
  auto one = block(sequential, true, true);
  auto many = block(parallel, true, true);
  for (const Row& row : rows) {
    denseValues(*one, row);
  }
#pragma omp parallel for num_threads(4)
  // All four threads use one block and one tracker, and with 7 keys on 3 dates they often add to
  // the same cells. A lost addition would show up in the comparison below.
  for (int i = 0; i < static_cast<int>(rows.size()); i++) {
    denseValues(*many, rows[i]);
  }
  EXPECT_EQ(sequential->recent().cells, parallel->recent().cells);
}

// Clearing a generation zeroes every cell written since, whether it kept
// the written cells (few) or not (many, or copied in), and only that one; a
// large table is cleared by several threads, a cell listed twice included.
TEST(UserCountHistoryBlockTest, ClearingAGenerationZeroesWhatWasWritten) {
  const int threads = omp_get_max_threads();
  // The thread count holds for the whole process, so the old value is kept and put back at the end
  // of the test.
  omp_set_num_threads(4);
  for (uint64_t n : {uint64_t{64}, uint64_t{1} << 20}) {
    SketchGenerations cells(n);
    std::vector<float> values(n);
    for (uint64_t i = 0; i < n; i++) {
      // Each cell gets a different value other than 0, so a cell of generation 1 that was cleared
      // or moved by mistake is noticed. Values up to 2^20 are exact in a float.
      values[i] = static_cast<float>(i + 1);
    }
    auto all = [&](uint32_t generation) {
      std::vector<float> out(n);
      cells.copyOut(generation, 0, n, out.data());
      return out;
    };
    cells.copyIn(1, values.data());
    // For 64 cells this is 2 and then 40 rounds of two places each, to reach both ways of
    // clearing.
    for (uint64_t many : {n / 32, n * 5 / 8}) {
      for (uint64_t i = 0; i < many; i++) {
        uint64_t place[2] = {(i * 7) % n, (i * 13) % n};
        cells.add(place, 2, 0, 1.5f);
      }
      // In round 0 both places are cell 0, which therefore gets 1.5 twice. The next check reads
      // values[13] = 14 from the other generation, which the additions leave alone.
      EXPECT_FLOAT_EQ(cells.at(0, 0), 3.0f);
      EXPECT_FLOAT_EQ(cells.at(13, 1), 14.0f);
      cells.clear(0);
      EXPECT_EQ(all(0), std::vector<float>(n, 0.0f)) << n << " " << many;
      EXPECT_EQ(all(1), values);
    }
    cells.copyIn(0, values.data());
    // These cells came in by copy and not through add, so no list of written places can be
    // complete and the whole generation has to be zeroed.
    cells.clear(0);
    EXPECT_EQ(all(0), std::vector<float>(n, 0.0f));
  }
  omp_set_num_threads(threads);
}

// Rows located ahead and read in order, beside a block free of row order,
// give the plain serial loop's values and cells, batch after batch, on one
// thread and on several. With 8 buckets every cell collides, so a generation
// the window drops holds sums where the new rows read.
TEST(UserCountHistoryBlockTest, RowsLocatedAheadGiveTheSerialValues) {
  const int threads = omp_get_max_threads();
  for (auto [lookahead, include, buckets, num_threads] :
       std::vector<std::tuple<uint32_t, bool, uint32_t, int>>{
           {0, false, 1024, threads},
           {0, true, 1024, threads},
           {1, false, 1024, threads},
           {1, true, 1024, threads},
           {0, true, 8, 4},
           {1, false, 8, 4},
           {0, true, 8, 1}}) {
    omp_set_num_threads(num_threads);
    {
      // Each featurizer gets a tracker of its own with the same shape, so that the cells can be
      // compared after both have seen the same rows.
      auto plain = smallTracker(lookahead, 3, 0, buckets);
      auto ahead = smallTracker(lookahead, 3, 0, buckets);
      TabularFeaturizer serial({BlockList({block(plain, true, include)})},
                               false, ',', /* parallel= */ false);
      std::vector<BlockList> lists;
      // The date block sits in a second list, so the output of the first list has the same width
      // as the serial one and both can be compared in full as element 0.
      lists.emplace_back(std::vector<BlockPtr>{block(ahead, true, include)});
      lists.emplace_back(
          std::vector<BlockPtr>{std::make_shared<DateBlock>(2u)});
      TabularFeaturizer ordered(std::move(lists), false, ',', false);
      // Each batch covers two days and the next one starts after them, so the window has to move
      // between batches while counts of earlier days are still within reach.
      for (int day = 0; day < 12; day += 2) {
        LineBatch lines;
        for (int i = 0; i < 500; i++) {
          lines.push_back("k" + std::to_string(i % 13) + "," +
                          std::to_string(i % 9) + ",2023-05-" +
                          std::to_string(10 + day + i % 2));
        }
        auto expected = serial.featurize(lines);
        auto actual = ordered.featurize(lines);
        for (size_t i = 0; i < lines.size(); i++) {
          const TovelVector& e = expected[0][i];
          const TovelVector& a = actual[0][i];
          ASSERT_EQ(std::vector<float>(e.activations, e.activations + e.len),
                    std::vector<float>(a.activations, a.activations + a.len))
              << "row " << i << " day " << day;
        }
      }
      // Features could agree while counts sit in the wrong generation, so both generations are
      // compared cell by cell.
      EXPECT_EQ(plain->recent().cells, ahead->recent().cells)
          << buckets << " buckets";
      EXPECT_EQ(plain->older().cells, ahead->older().cells)
          << buckets << " buckets";
    }
  }
  omp_set_num_threads(threads);
}

// Two blocks on one tracker in one featurizer share the batch the rows are
// read in; fractional quantities and a failing row leave the serial loop's
// values, error and cells.
TEST(UserCountHistoryBlockTest, BlocksSharingATrackerGiveTheSerialValues) {
  auto plain = smallTracker(0, 3);
  auto ahead = smallTracker(0, 3);
  auto lists = [](const QuantityHistoryTrackerPtr& tracker, bool ordered) {
    // The first block records and includes the current row, and the second only reads. What the
    // second sees depends on the first having handled the same row, so their order within a row
    // matters.
    std::vector<BlockPtr> blocks{block(tracker, true, true),
                                 block(tracker, false, false)};
    if (ordered) {
      blocks.push_back(std::make_shared<DateBlock>(2u));
    }
    return std::vector<BlockList>{BlockList(std::move(blocks))};
  };
  TabularFeaturizer serial(lists(plain, false), false, ',', false);
  TabularFeaturizer ordered(lists(ahead, true), false, ',', false);
  for (int day = 0; day < 8; day++) {
    LineBatch lines;
    for (int i = 0; i < 300; i++) {
      // Row 150 has an unreadable date on days 1, 4 and 7. Both featurizers have to stop with the
      // same error, and the cells compared below show that they also left the same counts behind.
      std::string date = i == 150 && day % 3 == 1
                             ? "bad"
                             : "2023-05-" + std::to_string(10 + day);
      // Tenths are not exact in a float, so the sums depend on the order of the additions. The
      // cells can agree to the bit only if both featurizers add the rows in the same order.
      lines.push_back("k" + std::to_string(i % 17) + "," +
                      std::to_string(0.1 * (i % 23)) + "," + date);
    }
    std::string errors[2];
    std::vector<TovelBatch> outputs[2];
    TabularFeaturizer* featurizers[2] = {&serial, &ordered};
    for (int k = 0; k < 2; k++) {
      try {
        outputs[k] = featurizers[k]->featurize(lines);
      } catch (const std::exception& e) {
        errors[k] = e.what();
      }
    }
    ASSERT_EQ(errors[0], errors[1]) << "day " << day;
    EXPECT_EQ(errors[0].empty(), day % 3 != 1);
    // After a failing batch the outputs are empty, and only errors and cells are compared.
    for (size_t i = 0; !outputs[0].empty() && i < lines.size(); i++) {
      const TovelVector& e = outputs[0][0][i];
      const TovelVector& a = outputs[1][0][i];
      // The ordered featurizer's date segment comes last.
      ASSERT_EQ(std::vector<float>(e.activations, e.activations + e.len),
                std::vector<float>(a.activations, a.activations + e.len))
          << "row " << i << " day " << day;
    }
    ASSERT_EQ(plain->recent().cells, ahead->recent().cells) << "day " << day;
    ASSERT_EQ(plain->older().cells, ahead->older().cells) << "day " << day;
  }
}

const std::string kName = "velmora::dataset::UserCountHistoryBlock";

// Appends the bytes of a value as they lie in memory, so the expected forms follow the byte order
// of the machine.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// A named column without number: 01, 00, then the name.
std::string namedColumn(const std::string& name) {
  // The length is given because the literal holds a zero byte, at which a plain C string would
  // end. A name of one letter takes 2 + 8 + 1 = 11 bytes.
  std::string out("\x01\x00", 2);
  put<uint64_t>(out, name.size());
  return out + name;
}

// Holds the numbers written for a saved tracker. The defaults agree with each other: cells is
// hashes * buckets, seeds equals hashes, both generations have the same buckets and the period
// fits the granularity. A test breaks one of these rules by changing single fields.
struct SavedTracker {
  uint32_t granularity = 0;
  uint32_t period = 86400;
  uint32_t hashes = 1;
  uint64_t buckets = 2;
  uint64_t cells = 2;
  uint64_t seeds = 1;
  uint64_t older_buckets = 2;
  uint32_t tracker_id = 0x80000002u;
};

// Writes one generation: hashes, buckets, then the cells and the seeds, each behind its count. The
// bucket count is a parameter because the two generations may be given different ones, while the
// counts always match what is written, so a wrong number is not just a shifted read.
std::string sketch(const SavedTracker& t, uint64_t buckets) {
  std::string out;
  put(out, t.hashes);
  put(out, buckets);
  put(out, t.cells);
  for (uint64_t i = 0; i < t.cells; i++) {
    put(out, 1.5f);
  }
  put(out, t.seeds);
  for (uint64_t i = 0; i < t.seeds; i++) {
    put(out, static_cast<uint32_t>(341 * (i + 1)));
  }
  return out;
}

// Builds the bytes of a block by hand: its type, the key, count and date columns, the tracker with
// its window start 777 and two generations, then the update and include flags. A tracker id of 0
// stands alone, with no tracker data after it.
std::string savedBlock(const SavedTracker& t) {
  std::string out = testing::firstAppearance(1, kName, 1) + namedColumn("k") +
                    namedColumn("n") + namedColumn("d");
  put(out, t.tracker_id);
  if (t.tracker_id != 0) {
    put(out, t.granularity);
    put(out, t.period);
    put<uint32_t>(out, 0);
    put<uint32_t>(out, 1);
    put<int64_t>(out, 777);
    out += sketch(t, t.buckets) + sketch(t, t.older_buckets);
  }
  return out + std::string("\x01\x00", 2);
}

TEST(UserCountHistoryBlockTest, SavedFormAndSharing) {
  SavedTracker plain;
  std::string bytes = savedBlock(plain);
  auto loaded = std::dynamic_pointer_cast<UserCountHistoryBlock>(
      velmora::testing::readPointer<Block>(bytes));
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->shouldUpdateHistory());
  EXPECT_FALSE(loaded->includeCurrentRow());
  EXPECT_EQ(loaded->tracker()->windowStart(), 777);
  EXPECT_EQ(loaded->tracker()->recent().cells, (std::vector<float>{1.5, 1.5}));
  // Writing the loaded block has to give back the handmade bytes exactly, which ties writer and
  // reader to the same layout.
  EXPECT_EQ(velmora::testing::writePointer<Block>(loaded), bytes);

  // A shared tracker is written once and is one object again.
  auto tracker = smallTracker(0, 2);
  std::vector<BlockPtr> pair{
      std::make_shared<UserCountHistoryBlock>(std::string("k"), std::string("n"),
                                              std::string("d"), tracker, true,
                                              false),
      std::make_shared<UserCountHistoryBlock>(std::string("k"), std::string("n"),
                                              std::string("d"), tracker, false,
                                              true)};
  std::ostringstream out(std::ios::binary);
  {
    ar::BinaryOutputArchive archive(out);
    archive(pair[0], pair[1]);
  }
  // The second block: type and object ids, three columns, the tracker's id
  // alone and two flags.
  EXPECT_EQ(out.str().size(),
            velmora::testing::writePointer<Block>(pair[0]).size() + 4 + 4 +
                3 * 11 + 4 + 2);
  std::istringstream in(out.str(), std::ios::binary);
  ar::BinaryInputArchive archive(in);
  BlockPtr first;
  BlockPtr second;
  archive(first, second);
  auto a = std::dynamic_pointer_cast<UserCountHistoryBlock>(first);
  auto b = std::dynamic_pointer_cast<UserCountHistoryBlock>(second);
  ASSERT_TRUE(a && b);
  // The pointers are compared, not the contents: two equal copies would let one block record what
  // the other never sees.
  EXPECT_EQ(a->tracker(), b->tracker());
  EXPECT_TRUE(b->includeCurrentRow());
  // This tracker was saved before any date moved its window, and its start is then the lowest
  // 64-bit value.
  EXPECT_EQ(a->tracker()->windowStart(), std::numeric_limits<int64_t>::min());
}

TEST(UserCountHistoryBlockTest, LoadingRefusesInconsistentTrackers) {
  std::vector<std::pair<std::string, SavedTracker>> cases;
  auto add = [&](const std::string& what, auto change) {
    SavedTracker t;
    change(t);
    cases.emplace_back(what, t);
  };
  add("cells", [](SavedTracker& t) { t.cells = 3; });
  add("seeds", [](SavedTracker& t) { t.seeds = 2; });
  add("shapes", [](SavedTracker& t) { t.older_buckets = 1; });
  // cells is set to 0 as well, so that it still equals hashes * buckets and only the missing
  // buckets are left to object to.
  add("no buckets", [](SavedTracker& t) {
    t.buckets = t.older_buckets = 0;
    t.cells = 0;
  });
  add("granularity", [](SavedTracker& t) { t.granularity = 4; });
  // 604800 seconds is a week, while granularity 0 stands for days.
  add("period", [](SavedTracker& t) { t.period = 604800; });
  add("no tracker", [](SavedTracker& t) { t.tracker_id = 0; });
  // 2 * (2^63 + 1) is 2^64 + 2, which wraps to 2 in 64 bits and so equals the cell count.
  // Comparing the wrapped product would accept this tracker, so the bucket count has to be checked
  // without overflow.
  add("wrapping buckets", [](SavedTracker& t) {
    t.hashes = 2;
    t.buckets = t.older_buckets = (uint64_t{1} << 63) + 1;
    t.seeds = 2;
  });
  for (const auto& [what, t] : cases) {
    EXPECT_ANY_THROW(velmora::testing::readPointer<Block>(savedBlock(t)))
        << what;
  }
  std::string good = savedBlock(SavedTracker());
  // The uncut bytes load in the test before this one, so here it is the missing end that makes
  // each shorter form fail.
  for (size_t cut = 0; cut < good.size(); cut++) {
    EXPECT_ANY_THROW(velmora::testing::readPointer<Block>(good.substr(0, cut)))
        << cut;
  }
}

}  // namespace
}  // namespace velmora::dataset

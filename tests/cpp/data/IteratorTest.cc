/*
 * Checks how the CSV and JSON iterators turn lines of a data source into chunks of string columns.
 * Both are pulled with next until it returns nothing, and restart takes them back to the first
 * row. In-memory line sources named "src" stand in for files, which is why that name appears in
 * the expected errors. The cases cover chunk sizes, quoting, malformed rows and equal JSON output
 * for different thread counts.
 */
#include <velmora/data/CsvIterator.h>
#include <velmora/data/JsonIterator.h>

#include <core/MessageCases.h>
#include <support/LineSource.h>

#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using tovel::testing::expectMessages;

std::shared_ptr<testing::LineSource> lines(std::vector<std::string> all) {
  return std::make_shared<testing::LineSource>(std::move(all), "src");
}

// Works for string columns only: for another column type the cast gives null, which is then
// dereferenced.
std::vector<std::string> strings(const ColumnMap& map,
                                 const std::string& name) {
  return std::dynamic_pointer_cast<StringColumn>(map.getColumn(name))->data();
}

TEST(CsvIteratorTest, ChunksAndRestart) {
  std::vector<std::string> records = {"id,text"};
  for (int i = 0; i < 2500; i++) {
    records.push_back(std::to_string(i) + ",t" + std::to_string(i));
  }
  auto source = lines(records);
  // This uses up the header line. Without the rewind, the row "0,t0" would be taken for the
  // header.
  source->nextLine();  // construction rewinds a partly read source
  CsvIterator iterator(source, ',', 1000);
  std::vector<size_t> sizes;
  while (auto chunk = iterator.next()) {
    sizes.push_back(chunk->numRows());
  }
  // The header is not counted, so 2500 rows split into two full chunks and a rest of 500.
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_FALSE(iterator.next());

  iterator.restart();
  auto first = iterator.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->numRows(), 1000u);
  EXPECT_EQ(strings(*first, "id").front(), "0");
  EXPECT_EQ(strings(*first, "text").back(), "t999");
}

TEST(CsvIteratorTest, FieldsAndHeaders) {
  // The name a occurs twice, so the table has two columns and the later field wins: the first row
  // gives "3", not "1". Quoted fields may contain the delimiter or a line break.
  auto table = CsvIterator::all(
      lines({"a,b,a", "1,2,3", "x,\"y,z\",w", "p,\"two\nlines\",q"}), ',');
  EXPECT_EQ(table.columns().size(), 2u);
  EXPECT_EQ(strings(table, "a"), (std::vector<std::string>{"3", "w", "q"}));
  EXPECT_EQ(strings(table, "b"),
            (std::vector<std::string>{"2", "y,z", "two\nlines"}));

  CsvIterator header_only(lines({"a,b"}), ',');
  EXPECT_FALSE(header_only.next());
  // A chunk size of 0 gives no chunk at all, even though a row is waiting.
  CsvIterator zero(lines({"a", "1"}), ',', 0);
  EXPECT_FALSE(zero.next());

  CsvIterator broken(lines({"a,b,c", "1,2,3", "x,y", "4,5,6"}), ',', 2);
  expectMessages<std::invalid_argument>({
      {[] { CsvIterator(lines({}), ','); },
       "DataSource 'src' was found to be empty."},
      {[] { CsvIterator::all(lines({"a,b"}), ','); },
       "Unable to load data from 'src'."},
      {[&] { broken.next(); },
       "Expected 3 columns. But received row 'x,y' with 2 columns. In file "
       "'src', line 3."},
  });
  // The failed chunk is consumed; the iterator carries on after it.
  auto after = broken.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(strings(*after, "a"), std::vector<std::string>{"4"});
  // The quote character cannot double as the delimiter, and this is refused at construction.
  EXPECT_THROW(CsvIterator(lines({"a"}), '"'), std::invalid_argument);
  EXPECT_THROW(CsvIterator("/nonexistent/velmora.csv", ','),
               std::runtime_error);
}

TEST(JsonIteratorTest, ExtractsStringMembers) {
  // Members are found by key, not by position, and the number under "c" does no harm because that
  // key was not requested.
  JsonIterator iterator(
      lines({R"({"a": "x", "b": "y", "c": 1})", R"({"b": "q", "a": "p"})"}),
      {"a", "b"}, 10);
  auto table = iterator.next();
  ASSERT_TRUE(table);
  EXPECT_EQ(strings(*table, "a"), (std::vector<std::string>{"x", "p"}));
  EXPECT_EQ(strings(*table, "b"), (std::vector<std::string>{"y", "q"}));
  EXPECT_FALSE(iterator.next());
  iterator.restart();
  EXPECT_TRUE(iterator.next());

  // Returns a callable so that construction and reading happen inside the check that expects the
  // error. The rows and keys are captured by value because the parameters are gone by the time it
  // runs.
  auto run = [](std::vector<std::string> rows, std::vector<std::string> keys) {
    return [rows, keys] { JsonIterator(lines(rows), keys).next(); };
  };
  expectMessages<std::invalid_argument>({
      {run({R"({"a": "x", "b": 2})"}, {"a", "b"}),
       "Expected values of fields in row to be string. In file 'src'."},
      {run({R"(["a"])"}, {"a"}),
       "Expected row to be json object but received '[\"a\"]'. In file 'src'."},
      {run({R"({"b": "x"})"}, {"a"}),
       "Expected row to contain key 'a'. In file 'src'."},
      {run({R"(["a"])"}, {}),
       "Expected row to be json object but received '[\"a\"]'. In file 'src'."},
  });
  EXPECT_NO_THROW(run({R"({"a": "x", "b": 2})"}, {"a"})());
  // Strict parsing: trailing text, comments and broken lines fail.
  for (std::string bad :
       {R"({"a": "x"} x)", R"({"a": "x"} // c)", R"({"a": )"}) {
    EXPECT_ANY_THROW(run({bad}, {"a"})()) << bad;
  }
  // With no keys requested, a row still yields a table, just one without columns, so the result
  // differs from the end of the data.
  auto no_keys = JsonIterator(lines({"{}"}), {}).next();
  ASSERT_TRUE(no_keys);
  EXPECT_TRUE(no_keys->columns().empty());
}

TEST(JsonIteratorTest, SameOutputWithOneAndFourThreads) {
  std::vector<std::string> rows;
  for (int i = 0; i < 999; i++) {
    rows.push_back(R"({"k": "v)" + std::to_string(i) + R"(", "n": "x"})");
  }
  std::vector<std::vector<std::string>> results;
  for (int threads : {1, 4}) {
    int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    // 999 rows in chunks of 400 give 400, 400 and 199, so a partly filled chunk is also read with
    // each thread count.
    JsonIterator iterator(lines(rows), {"k", "n"}, 400);
    std::vector<std::string> all;
    while (auto chunk = iterator.next()) {
      for (auto& v : strings(*chunk, "k")) all.push_back(v);
    }
    omp_set_num_threads(before);
    results.push_back(all);
  }
  // Guards the comparison below, which two empty lists would also pass.
  EXPECT_EQ(results[0].size(), 999u);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace velmora::data

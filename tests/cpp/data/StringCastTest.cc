/*
 * Checks the casts that turn a string column into tokens, decimals, timestamps or arrays of tokens
 * or decimals. Small helpers build one-column maps, and the tests compare either the cast values
 * or the exact error text, which quotes the row and the column. Most tests take one target type
 * and fix which spellings it accepts. The later ones cover explanations and the two saved forms,
 * using a shared list of casts and rows that each of them can read.
 */
#include <velmora/data/transformations/StringCast.h>

#include <core/MessageCases.h>
#include <data/TransformationChecks.h>
#include <support/ErrorText.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using testing::rowsOf;
using testing::valuesOf;
using tovel::testing::expectMessages;
using velmora::testing::errorOf;

// What a refused token says its column takes.
const std::string kTokens =
    " The column takes whole numbers from 0 to 4294967295.";

// The default name "c" is the one that the expected error texts quote.
ColumnMap strings(std::vector<std::string> rows,
                  const std::string& name = "c") {
  return ColumnMap({{name, StringColumn::make(std::move(rows))}});
}

// T must be the type the cast produces, since the output column is read back as that type.
template <typename T>
T castOne(const Transformation& cast, const std::string& text) {
  return valuesOf<T>(cast.applyStateless(strings({text})), "out")[0];
}

TEST(StringCastTest, TokensAreWholeDecimalsBelow2To32) {
  CastToValue<uint32_t> cast("c", "out", std::nullopt);
  // Spaces around the number, leading zeros, a plus sign and a fraction made of zeros are
  // accepted. 4294967295 is 2^32 - 1, the largest value that fits.
  const std::vector<std::pair<std::string, uint32_t>> cases = {
      {"42", 42},
      {" 42", 42},
      {"42 ", 42},
      {"0", 0},
      {"007", 7},
      {"4294967295", 4294967295u},
      // Whole numbers as dataframe tools write them.
      {"+7", 7},
      {"5.0", 5},
      {" 5.00 ", 5},
      {"4294967295.0", 4294967295u},
  };
  for (const auto& [text, token] : cases) {
    EXPECT_EQ(castOne<uint32_t>(cast, text), token) << text;
  }
  // Nothing wraps or is cut.
  for (std::string text :
       {"", " ", "abc", "-", "42abc", "-1", "-0", "+-1", "4294967296",
        "4294967301", "4294967296.0", "1e3", "5.0e0", "5.", ".0", "0x10",
        "18446744073709551615", "18446744073709551616",
        "-18446744073709551616", "4 2"}) {
    // Some of these would look valid if they wrapped: 4294967301 is 2^32 + 5 and would become 5,
    // and 2^64 would become 0 in 64 bits. "-0" is refused although its value is 0, and so is an
    // empty cell, which a decimal cast reads as 0.
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings({text})); }),
              "Invalid row '" + text + "' in column 'c'." + kTokens);
  }
  // A fraction is named as no whole number.
  for (std::string text : {"1.7", "5.05", " 0.5", "-1.5"}) {
    // The message quotes the row as written but names the value without its leading space, so "
    // 0.5" is reported as 0.5.
    std::string value = text[0] == ' ' ? text.substr(1) : text;
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings({text})); }),
              "Invalid row '" + text + "' in column 'c': " + value +
                  " is not a whole number." + kTokens);
  }
}

TEST(StringCastTest, EveryRowRunsAndTheFirstFailureIsReported) {
  // The row with the lowest index must be named whatever the thread count, even if a thread
  // working on later rows fails sooner. With bad rows at 3, 11 and 90, row 3 wins.
  for (int threads : {1, 4, 15}) {
    testing::ThreadCount count(threads);
    CastToValue<uint32_t> cast("c", "out", std::nullopt);
    std::vector<std::string> rows(100, "1");
    rows[3] = "abc";
    rows[11] = "x";
    rows[90] = "y";
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings(rows)); }),
              "Invalid row 'abc' in column 'c'." + kTokens)
        << threads;
  }
  // On one thread the first bad row is still the one named, whether a second bad row follows it or
  // it sits between good ones.
  testing::ThreadCount one(1);
  CastToValue<uint32_t> cast("c", "out", std::nullopt);
  EXPECT_EQ(errorOf([&] {
              cast.applyStateless(strings({"abc", "1", "x"}));
            }),
            "Invalid row 'abc' in column 'c'." + kTokens);
  EXPECT_EQ(errorOf([&] {
              cast.applyStateless(strings({"1", "abc", "3"}));
            }),
            "Invalid row 'abc' in column 'c'." + kTokens);
}

TEST(StringCastTest, TokensPastTheDimAreRefusedByTheirRow) {
  // The name the user set the dim by is kept through the saved form.
  CastToArray<uint32_t> saved(
      *CastToArray<uint32_t>("c", "out", ' ', 10, "n_target_classes")
           .toArchive());
  // A dim of 10 allows 0 to 9. If the dim was given a name, the message also says which value
  // broke which limit; without one it states just the range. For an array the quoted row is the
  // whole cell, "1 12", while the value named is 12. The float array is different: its dim is the
  // number of values per row, and the column itself reports the mismatch.
  expectMessages<std::invalid_argument>({
      {[] {
         CastToValue<uint32_t>("c", "out", 10, "n_target_classes")
             .applyStateless(strings({"3", "10"}));
       },
       "Invalid row '10' in column 'c': 10 is not below n_target_classes "
       "(10). The column takes whole numbers from 0 to 9."},
      {[&] { saved.applyStateless(strings({"1 12"})); },
       "Invalid row '1 12' in column 'c': 12 is not below n_target_classes "
       "(10). The column takes whole numbers from 0 to 9."},
      {[] {
         CastToValue<uint32_t>("c", "out", 10).applyStateless(strings({"10"}));
       },
       "Invalid row '10' in column 'c'. The column takes whole numbers from 0 "
       "to 9."},
      {[] {
         CastToValue<uint32_t>("c", "out", 10)
             .applyStateless(strings({"4294967295"}));
       },
       "Invalid row '4294967295' in column 'c'. The column takes whole "
       "numbers from 0 to 9."},
      {[] {
         CastToArray<uint32_t>("c", "out", ',', 5)
             .applyStateless(strings({"1,5"}));
       },
       "Invalid row '1,5' in column 'c'. The column takes whole numbers from "
       "0 to 4."},
      {[] {
         CastToArray<float>("c", "out", ',', 3)
             .applyStateless(strings({"1,2,3", "1,2"}));
       },
       "Not all rows in DecimalArray column match provided dimension."},
  });
  auto out =
      CastToValue<uint32_t>("c", "out", 10).applyStateless(strings({"9", "0"}));
  EXPECT_EQ(out.getColumn("out")->dim(), 10u);
}

TEST(StringCastTest, DecimalsAreWholeFieldsOfStofsReading) {
  CastToValue<float> cast("c", "out");
  // An empty cell reads as 0, and hexadecimal and exponent forms are accepted. Values too small
  // for a float are rounded, not refused, unlike values that are too large.
  const std::vector<std::pair<std::string, float>> cases = {
      {"", 0.0f},      {" 2.5", 2.5f}, {"2.5 ", 2.5f},    {"-3e2", -300.0f},
      {"0x10", 16.0f}, {"+.5", 0.5f},
      // Too small for a float: the nearest one, a subnormal or zero.
      {"1e-40", 1e-40f}, {"-1e-40", -1e-40f}, {"3.2e-58", 0.0f},
      {"1e-300", 0.0f},
      // A missing value, read as an empty cell is.
      {"nan", 0.0f}, {"-NaN", 0.0f},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(castOne<float>(cast, text), value) << text;
  }
  // -0.0 and 0.0 compare equal, so the sign of the rounded zero has to be checked through its sign
  // bit.
  EXPECT_TRUE(std::signbit(castOne<float>(cast, "-1e-50")));
  // The whole cell must be one number, so "1.5x" is not read as 1.5. A lone space is refused
  // although an empty cell is not.
  for (std::string text : {"x", " ", "1.5x", "5abc", "1 2", "1,5"}) {
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings({text})); }),
              "Invalid row '" + text + "' in column 'c'.");
  }
  // 1e39 is above the largest float, about 3.4e38, and 1e400 is too large even for a double. Both
  // get the same message.
  for (std::string text : {"1e39", "-1e39", "1e400"}) {
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings({text})); }),
              "Invalid row '" + text + "' in column 'c': " + text +
                  " is outside the range of a 32-bit float.");
  }
  for (std::string text : {"inf", "-Infinity"}) {
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings({text})); }),
              "Invalid row '" + text + "' in column 'c': " + text +
                  " is not a finite number.");
  }
  // A decimal column has dim 1, while the timestamp column further down has none.
  EXPECT_EQ(cast.applyStateless(strings({"1"})).getColumn("out")->dim(), 1u);
}

TEST(StringCastTest, TimestampsAreMidnightsWithEveryFourthYearLeap) {
  CastToValue<int64_t> cast("c", "out", "%Y-%m-%d");
  // Results are seconds since 1970 at UTC midnight, negative before that. A time after a space is
  // dropped when the format does not ask for it, so "2020-03-01 12:34" gives the same value as the
  // bare date.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"1970-01-01", 0},
      {"1969-12-31", -86400},
      {"2020-03-01", 1583020800},
      {"2020-02-29", 1583020800 - 86400},
      {"2020-03-01 12:34", 1583020800},
      // 1900 counts as a leap year: its January is a day early.
      {"1900-01-01", -2208988800 - 86400},
      {"1900-03-01", -2203891200},
  };
  for (const auto& [text, seconds] : cases) {
    EXPECT_EQ(castOne<int64_t>(cast, text), seconds) << text;
  }
  // Hours and minutes in the format are matched against the text but add nothing to the result.
  EXPECT_EQ(castOne<int64_t>(CastToValue<int64_t>("c", "out", "%Y-%m-%d %H:%M"),
                             "2020-03-01 12:34"),
            1583020800);
  // A format without a day counts from the day before the first of the month, so "2020-03" gives
  // the value of 2020-02-29.
  EXPECT_EQ(
      castOne<int64_t>(CastToValue<int64_t>("c", "out", "%Y-%m"), "2020-03"),
      1583020800 - 86400);
  // Text after the date, or another shape, is no date.
  for (std::string text : {"2020-13-01", "2020/03/01", "", "2020-03-01x",
                           "2020-03-01:12"}) {
    // A space is what may separate the date from later text; "x" or ":12" directly after it makes
    // the row invalid.
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings({text})); }),
              "Invalid row '" + text + "' in column 'c'.");
  }
  // A day its month lacks is refused for that reason.
  for (const auto& day : std::vector<std::pair<std::string, std::string>>{
           {"2020-02-30", "February 2020 has 29 days"},
           {"1999-02-29", "February 1999 has 28 days"},
           {"2021-04-31", "April 2021 has 30 days"}}) {
    // The number of days follows the year: February has 29 in 2020 and 28 in 1999.
    EXPECT_EQ(errorOf([&] { cast.applyStateless(strings({day.first})); }),
              "Invalid row '" + day.first + "' in column 'c': " + day.second +
                  ".");
  }
  EXPECT_FALSE(cast.applyStateless(strings({"2020-01-01"}))
                   .getColumn("out")
                   ->dim()
                   .has_value());
}

TEST(StringCastTest, EveryDateOfTheTwentiethAndTwentyFirstCenturiesIsUtc) {
  std::vector<std::string> dates;
  std::vector<int64_t> expected;
  // From 1901 to 2099 a leap year every fourth year agrees with the real calendar, because 2000 is
  // a leap year and 1900 and 2100 lie outside. The C library can therefore supply the expected
  // values for all 72684 days.
  for (int64_t day = -25202; day <= 47481; day++) {  // 1901-01-01..2099-12-31
    time_t seconds = static_cast<time_t>(day * 86400);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    // Ten characters of date and the closing zero fit in the 16 bytes.
    char text[16];
    std::strftime(text, sizeof(text), "%Y-%m-%d", &fields);
    dates.push_back(text);
    expected.push_back(static_cast<int64_t>(timegm(&fields)));
  }
  CastToValue<int64_t> cast("c", "out", "%Y-%m-%d");
  EXPECT_EQ(valuesOf<int64_t>(cast.applyStateless(strings(dates)), "out"),
            expected);
}

TEST(StringCastTest, ArraysSplitOnTheDelimiterWithoutEmptyPieces) {
  CastToArray<uint32_t> commas("c", "out", ',', std::nullopt);
  // Empty pieces are skipped, so "1,2,,3," has three tokens, and "" and ",,," give empty rows
  // instead of errors. Spaces around a piece are allowed as they are for a single value.
  EXPECT_EQ(rowsOf<uint32_t>(
                commas.applyStateless(strings({"1,2,,3,", "", ",,,", "1, 2"})),
                "out"),
            (std::vector<std::vector<uint32_t>>{{1, 2, 3}, {}, {}, {1, 2}}));
  // Under another delimiter, "1,2" is one piece and no token.
  CastToArray<uint32_t> semicolons("c", "out", ';', std::nullopt);
  EXPECT_EQ(
      rowsOf<uint32_t>(semicolons.applyStateless(strings({"1;2"})), "out"),
      (std::vector<std::vector<uint32_t>>{{1, 2}}));
  EXPECT_EQ(errorOf([&] { semicolons.applyStateless(strings({"1,2"})); }),
            "Invalid row '1,2' in column 'c'." + kTokens);
  CastToArray<float> decimals("c", "out", '.', std::nullopt);
  // A piece ends at the delimiter even where the reader would go on.
  EXPECT_EQ(
      rowsOf<float>(decimals.applyStateless(strings({"+1.5", " 2"})), "out"),
      (std::vector<std::vector<float>>{{1.0f, 5.0f}, {2.0f}}));
  // One bad piece refuses the row, and the message quotes the whole cell.
  EXPECT_EQ(errorOf([&] { commas.applyStateless(strings({"1,x"})); }),
            "Invalid row '1,x' in column 'c'." + kTokens);
}

TEST(StringCastTest, OutputReplacesAColumnOfItsNameAndKeepsTheOthers) {
  // Input and output share the name "c" here, so the cast has to read the strings before the new
  // column takes their place in the result.
  ColumnMap columns({{"c", StringColumn::make({"4", "5"})},
                     {"other", StringColumn::make({"a", "b"})}});
  auto out =
      CastToValue<uint32_t>("c", "c", std::nullopt).applyStateless(columns);
  EXPECT_EQ(valuesOf<uint32_t>(out, "c"), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(valuesOf<std::string>(out, "other"),
            (std::vector<std::string>{"a", "b"}));
  // The caller's map still holds the strings.
  EXPECT_EQ(valuesOf<std::string>(columns, "c"),
            (std::vector<std::string>{"4", "5"}));

  auto empty = CastToArray<float>("c", "out", ',', std::nullopt)
                   .applyStateless(strings({}));
  // No rows still give an output column, of length 0 and of the right type.
  EXPECT_EQ(empty.getArrayColumn<float>("out")->numRows(), 0u);

  // A missing column and a column of another type fail with different messages. The first lists
  // the columns that are there.
  expectMessages<std::invalid_argument>({
      {[] {
         CastToValue<float>("missing", "out").applyStateless(strings({"1"}));
       },
       "Unable to find column with name 'missing'. The columns found "
       "are ['c']."},
      {[] {
         CastToValue<float>("t", "out")
             .applyStateless(
                 ColumnMap({{"t", TokenColumn::make({1}, std::nullopt)}}));
       },
       "Column 't' does not hold one string per row, as it must here."},
  });
}

TEST(StringCastTest, ExplanationsNameTheInputColumn) {
  // Builds the explanations for a single row. The input column is named "id" so that the expected
  // texts show the name comes from the cast and is not fixed.
  auto explain = [](const Transformation& cast, const std::string& row) {
    ColumnMap input = strings({row}, "id");
    ExplanationMap explanations(input);
    State state;
    cast.buildExplanationMap(input, state, explanations);
    return explanations;
  };
  auto tokens = explain(CastToValue<uint32_t>("id", "out", std::nullopt), "42");
  // A token is explained under its own value, 42, while a timestamp or a single decimal is
  // explained under index 0.
  EXPECT_EQ(tokens.explain("out", 42), "token 42 from column 'id'");
  auto time =
      explain(CastToValue<int64_t>("id", "out", "%Y-%m-%d"), "2020-01-01");
  EXPECT_EQ(time.explain("out", 0), "timestamp 2020-01-01 from column 'id'");
  auto decimal = explain(CastToValue<float>("id", "out"), "1.5");
  EXPECT_EQ(decimal.explain("out", 0), "decimal 1.5 from column 'id'");

  auto array =
      explain(CastToArray<uint32_t>("id", "out", ',', std::nullopt), "3,7,3");
  // "3,7,3" gives two entries, not three, because the repeated token 3 falls on the same key.
  EXPECT_EQ(array.explanationsForColumn("out").size(), 2u);
  EXPECT_EQ(array.explain("out", 7), "token 7 from column 'id'");
  auto decimals =
      explain(CastToArray<float>("id", "out", ',', std::nullopt), "0.5,2");
  // Decimals in an array are keyed by position, so "2" is found under 1.
  EXPECT_EQ(decimals.explain("out", 0), "decimal 0.5 from column 'id'");
  EXPECT_EQ(decimals.explain("out", 1), "decimal 2 from column 'id'");

  EXPECT_THROW(explain(CastToValue<uint32_t>("id", "out", std::nullopt), "x"),
               std::invalid_argument);
  // Here the message quotes the failing piece, '4294967296', whereas applyStateless quotes the
  // whole cell.
  EXPECT_EQ(errorOf([&] {
              explain(CastToArray<uint32_t>("id", "out", ',', std::nullopt),
                      "1,4294967296");
            }),
            "Invalid row '4294967296' in column 'id'." + kTokens);
}

// The delimiter and the dims are chosen to suit sharedRows: '-' splits its dates, and 3000 is
// above the latest year it writes, 2069.
std::vector<TransformationPtr> everyCast() {
  return {
      std::make_shared<CastToValue<uint32_t>>("c", "out", 3000),
      std::make_shared<CastToValue<uint32_t>>("c", "out", std::nullopt),
      std::make_shared<CastToValue<float>>("c", "out"),
      std::make_shared<CastToValue<int64_t>>("c", "out", "%Y-%m-%d"),
      std::make_shared<CastToArray<uint32_t>>("c", "out", '-', 3000),
      std::make_shared<CastToArray<float>>("c", "out", '-', std::nullopt),
  };
}

// Rows the cast reads: dates, whose digits also split on '-', or for the
// casts of one value, the date's year alone.
ColumnMap sharedRows(size_t n, const Transformation& cast) {
  // A date such as "1970-01-10" is not a number, so the casts that read one number per row get the
  // year alone.
  bool one_number = dynamic_cast<const CastToValue<uint32_t>*>(&cast) ||
                    dynamic_cast<const CastToValue<float>*>(&cast);
  std::vector<std::string> rows;
  for (size_t i = 0; i < n; i++) {
    const std::string year = std::to_string(1970 + i % 100);
    // Months run from 01 to 09 and days from 10 to 19, so each date exists in its month. Row 0 is
    // "1970-01-10", which an array cast reads as 1970, 1 and 10.
    rows.push_back(one_number ? year
                              : year + "-0" + std::to_string(1 + i % 9) +
                                    "-1" + std::to_string(i % 10));
  }
  return strings(rows);
}

// Compares the dims as well as the rows, since a reloaded cast could produce the right values and
// still lose its dim.
template <typename T>
bool sameValues(const ColumnMap& a, const ColumnMap& b) {
  return rowsOf<T>(a, "out") == rowsOf<T>(b, "out") &&
         a.getColumn("out")->dim() == b.getColumn("out")->dim();
}

// Finds the element type by trial: reading a column as the wrong type is expected to throw
// invalid_argument, which moves on to the next type. An exception of another kind would leave the
// function. Timestamps come last and are compared by value alone.
bool sameOutput(const ColumnMap& a, const ColumnMap& b) {
  if (a.getColumn("out")->numRows() != b.getColumn("out")->numRows()) {
    return false;
  }
  try {
    return sameValues<uint32_t>(a, b);
  } catch (const std::invalid_argument&) {
  }
  try {
    return sameValues<float>(a, b);
  } catch (const std::invalid_argument&) {
  }
  return valuesOf<int64_t>(a, "out") == valuesOf<int64_t>(b, "out");
}

TEST(StringCastTest, SavedFormsAndThreadCountsGiveTheSameOutput) {
  for (const auto& cast : everyCast()) {
    ColumnMap rows = sharedRows(1000, *cast);
    auto expected = cast->applyStateless(rows);
    for (const auto& loaded :
         {testing::viaArchive(*cast), testing::viaCereal(cast)}) {
      // The references make typeid report the dynamic type, so this fails if a saved form comes
      // back as a different cast.
      EXPECT_EQ(typeid(*loaded), typeid(*cast));
      EXPECT_TRUE(sameOutput(loaded->applyStateless(rows), expected));
      EXPECT_EQ(loaded->serialize(), cast->serialize());
    }
    // The output under one and four threads is compared with the output under the default count.
    auto single =
        testing::withThreads(1, [&] { return cast->applyStateless(rows); });
    auto four =
        testing::withThreads(4, [&] { return cast->applyStateless(rows); });
    EXPECT_TRUE(sameOutput(single, expected));
    EXPECT_TRUE(sameOutput(four, expected));
  }
}

TEST(StringCastTest, ArchivesCarryTheTypeNameAndAnOptionalDim) {
  // These names select the class when an archive is loaded, so changing one would make archives
  // already saved under it unreadable.
  EXPECT_EQ(CastToValue<uint32_t>::type(), "cast_to_value_u32");
  EXPECT_EQ(CastToValue<float>::type(), "cast_to_value_f32");
  EXPECT_EQ(CastToValue<int64_t>::type(), "cast_to_value_i64");
  EXPECT_EQ(CastToArray<uint32_t>::type(), "cast_to_array_u32");
  EXPECT_EQ(CastToArray<float>::type(), "cast_to_array_f32");

  auto archive = CastToArray<float>("c", "out", ';', std::nullopt).toArchive();
  EXPECT_EQ(archive->getAs<std::string>("type"), "cast_to_array_f32");
  EXPECT_EQ(archive->getAs<char>("delimiter"), ';');
  // A cast without a dim leaves the key out instead of storing a marker for it.
  EXPECT_FALSE(archive->contains("dim"));

  // A decimal cast keeps a saved dim without using it.
  auto map = ar::Map::make();
  map->set("type", ar::value(CastToValue<float>::type()));
  map->set("input_column", ar::value(std::string("c")));
  map->set("output_column", ar::value(std::string("out")));
  map->set("dim", ar::value<uint64_t>(7));
  auto loaded = Transformation::fromArchive(*map);
  // The output dim is the 1 of a decimal column, not the saved 7, yet the 7 is written out again
  // on the next save.
  EXPECT_EQ(loaded->applyStateless(strings({"2"})).getColumn("out")->dim(), 1u);
  EXPECT_EQ(loaded->toArchive()->getAs<uint64_t>("dim"), 7u);

  // A fresh map, so that no key from the decimal archive is left over. A timestamp cast cannot
  // load without its format, and the error names that key.
  map = ar::Map::make();
  map->set("type", ar::value(CastToValue<int64_t>::type()));
  map->set("input_column", ar::value(std::string("c")));
  map->set("output_column", ar::value(std::string("out")));
  EXPECT_EQ(errorOf([&] { Transformation::fromArchive(*map); }),
            "Map contains no value for key 'format'.");
}

TEST(StringCastTest, OlderBinaryFormLaysOutTheFields) {
  auto bytes = testing::cerealBytes(
      std::make_shared<CastToValue<int64_t>>("in", "out", "%Y"));
  std::string name = "velmora::data::StringToTimestamp";
  // The record ends with both column names, a byte of value 1 and the format. Just this tail is
  // compared, because the stream also holds data ahead of it, such as the registered class name
  // checked below.
  std::string record = testing::stringBytes("in") +
                       testing::stringBytes("out") + std::string(1, '\1') +
                       testing::stringBytes("%Y");
  // Must stop the test on failure: if the stream were shorter than the record, the unsigned
  // subtraction below would wrap around.
  ASSERT_GE(bytes.size(), record.size());
  EXPECT_EQ(bytes.substr(bytes.size() - record.size()), record);
  EXPECT_NE(bytes.find(name), std::string::npos);

  bytes = testing::cerealBytes(
      std::make_shared<CastToArray<uint32_t>>("in", "out", ';', 9));
  // For arrays the delimiter is a single byte after the names, followed by a zero byte and the dim
  // in eight bytes.
  record = testing::stringBytes("in") + testing::stringBytes("out") + ";" +
           std::string(1, '\0') + testing::u64Bytes(9);
  EXPECT_EQ(bytes.substr(bytes.size() - record.size()), record);
  // A cut stream fails instead of loading half an object.
  EXPECT_ANY_THROW(testing::fromCerealBytes(bytes.substr(0, bytes.size() - 3)));
}

}  // namespace
}  // namespace velmora::data

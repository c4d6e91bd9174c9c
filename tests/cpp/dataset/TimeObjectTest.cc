#include <velmora/dataset/TimeObject.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

namespace velmora::dataset {
namespace {

// Whether the calendar has the day: timegm moves a day past the month's end
// into the next month.
bool dayExists(const std::tm& fields) {
  std::tm copy = fields;
  timegm(&copy);
  return copy.tm_mday == fields.tm_mday && copy.tm_mon == fields.tm_mon;
}

// The calendar fields the standard stream parser gives, or fails to give,
// for a date that exists and is followed by nothing or by white space.
bool streamParse(const std::string& text, const std::string& format,
                 std::tm& fields) {
  fields = std::tm{};
  std::istringstream stream(text);
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&fields, format.c_str());
  if (stream.fail()) {
    return false;
  }
  int next = stream.peek();
  return (next == std::char_traits<char>::eof() || next == ' ' ||
          next == '\t' || next == '\r' || next == '\n') &&
         dayExists(fields);
}

void expectSameAsStream(const std::string& text) {
  std::tm expected;
  if (!streamParse(text, "%Y-%m-%d", expected)) {
    EXPECT_THROW(TimeObject(text, "%Y-%m-%d"), std::invalid_argument) << text;
    EXPECT_THROW(TimeObject::isoDate(text), std::invalid_argument) << text;
    return;
  }
  for (const TimeObject& time :
       {TimeObject(text, "%Y-%m-%d"), TimeObject::isoDate(text)}) {
    // Field by field: std::tm may carry padding bytes.
    const std::tm& got = time.fields();
    EXPECT_EQ(std::tie(got.tm_year, got.tm_mon, got.tm_mday, got.tm_hour,
                       got.tm_min, got.tm_sec, got.tm_wday, got.tm_yday,
                       got.tm_isdst),
              std::tie(expected.tm_year, expected.tm_mon, expected.tm_mday,
                       expected.tm_hour, expected.tm_min, expected.tm_sec,
                       expected.tm_wday, expected.tm_yday, expected.tm_isdst))
        << text;
  }
}

// A text of the format's shape naming a day the calendar lacks is refused
// for that reason, on the fast road and the stream's.
TEST(TimeObjectTest, ADayTheCalendarLacksIsNamedAsSuch) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"2023-02-29", "%Y-%m-%d", "February 2023 has 28 days"},
      {"2023-04-31", "%Y-%m-%d", "April 2023 has 30 days"},
      {"2024-02-30", "%Y-%m-%d", "February 2024 has 29 days"},
      {"2023-04-31 12:00", "%Y-%m-%d", "April 2023 has 30 days"},
      {"31/04/2023", "%d/%m/%Y", "April 2023 has 30 days"},
      {"02-30", "%m-%d", "February has 28 days"},
  };
  for (const auto& [text, format, reason] : cases) {
    try {
      TimeObject(text, format);
      ADD_FAILURE() << text;
    } catch (const NoSuchDay& e) {
      EXPECT_EQ(e.reason(), reason);
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid date '") + text + "': " + reason + ".");
    }
  }
  try {
    TimeObject::isoDate("2023-02-29");
    ADD_FAILURE();
  } catch (const NoSuchDay& e) {
    EXPECT_STREQ(e.what(), "Invalid date '2023-02-29': February 2023 has 28 days.");
  }
}

TEST(TimeObjectTest, IsoDatesGiveTheStreamParsersFields) {
  char text[16];
  for (int year : {1, 4, 99, 100, 400, 1600, 1899, 1900, 1969, 1970, 2000, 2020,
                   2023, 2100, 9999}) {
    for (int month = 1; month <= 12; month++) {
      for (int day = 1; day <= 31; day++) {
        std::snprintf(text, sizeof(text), "%04d-%02d-%02d", year, month, day);
        expectSameAsStream(text);
      }
    }
  }
  for (std::string other :
       {"0000-01-01", "0000-03-01", "2020-1-01", "2020-01-1", "2020-00-10",
        "2020-13-10", "2020-01-00", "2020-01-32", " 2020-01-01", "2020-01-01x",
        "2020-01-019", "20200-01-01", "2020-01", "+020-01-01", "2020/01/01",
        "", "2020-01-01 12:00", "2020-01-01\tx", "2020-02-30 1"}) {
    expectSameAsStream(other);
  }
}

}  // namespace
}  // namespace velmora::dataset

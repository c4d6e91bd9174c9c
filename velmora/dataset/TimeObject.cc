#include <velmora/dataset/TimeObject.h>
#include <velmora/utils/QuotedText.h>

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace velmora::dataset {

namespace {

constexpr int32_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                          181, 212, 243, 273, 304, 334};

constexpr char kIsoDate[] = "%Y-%m-%d";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int digits(const char* text, size_t count) {
  int value = 0;
  for (size_t i = 0; i < count; i++) {
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days from 1970-01-01 in the proleptic Gregorian calendar; a day past the
// month's end runs on into the next month.
int64_t gregorianDays(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year =
      (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

bool isLeap(int year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int month, bool leap) {  // month 0 to 11
  constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30,
                                    31, 31, 30, 31, 30, 31};
  return kDaysInMonth[month] + (month == 1 && leap);
}

constexpr const char* kMonthNames[12] = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

bool hasDirective(const std::string& format, const char* directive) {
  return format.find(directive) != std::string::npos;
}

// Why the day is none of the calendar's, empty when it is one: a day past
// its month's end (February 30, April 31) names no date, and neither does
// day 0 where the format reads a day.
std::string missingDay(const std::tm& time, const std::string& format) {
  bool format_has_day = hasDirective(format, "%d") || hasDirective(format, "%e");
  if (format_has_day && time.tm_mday < 1) {
    return "the days of a month count from 1";
  }
  if (time.tm_mon < 0 || time.tm_mon > 11) {
    return "";  // the format left the month unset
  }
  int year = time.tm_year + 1900;
  int days = daysInMonth(time.tm_mon, isLeap(year));
  if (time.tm_mday <= days) {
    return "";
  }
  // Without a year in the format the day is checked against 1900's.
  bool format_has_year = hasDirective(format, "%Y") || hasDirective(format, "%y");
  return std::string(kMonthNames[time.tm_mon]) +
         (format_has_year ? " " + std::to_string(year) : std::string()) +
         " has " + std::to_string(days) + " days";
}

bool isSpace(int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// What follows the format's last directive: nothing, or a part set apart by
// white space (the time of day after a date). "2020-03-01x" is no date.
bool endsTheDate(std::istream& stream) {
  int c = stream.peek();
  return c == std::char_traits<char>::eof() || isSpace(c);
}

// "YYYY-MM-DD" of a date that exists, alone or followed by white space and
// anything: the fields the stream parser
// fills for such a text under "%Y-%m-%d", including the weekday and day of
// the year it derives, without a stream.
bool parseIsoDate(const std::string& text, std::tm& time) {
  const char* t = text.c_str();
  if (text.size() < 10 || (text.size() > 10 && !isSpace(t[10])) ||
      !isDigit(t[0]) || !isDigit(t[1]) || !isDigit(t[2]) ||
      !isDigit(t[3]) || t[4] != '-' || !isDigit(t[5]) || !isDigit(t[6]) ||
      t[7] != '-' || !isDigit(t[8]) || !isDigit(t[9])) {
    return false;
  }
  int year = digits(t, 4);
  int month = digits(t + 5, 2);
  int day = digits(t + 8, 2);
  // The stream's weekday of January and February of year 0 is its own.
  if (year == 0 || month < 1 || month > 12 || day < 1 || day > 31) {
    return false;
  }
  bool leap = isLeap(year);
  if (day > 28 && day > daysInMonth(month - 1, leap)) {
    return false;
  }
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_yday = kDaysBeforeMonth[month - 1] + day - 1 + (leap && month > 2);
  int64_t weekday = (gregorianDays(year, month, day) + 4) % 7;
  time.tm_wday = static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
  return true;
}

}  // namespace

TimeObject::TimeObject(const std::string& time, const std::string& format) {
  // Most dates come in this one form; the stream costs far more than the
  // parse itself.
  if (format == kIsoDate && parseIsoDate(time, _time)) {
    return;
  }
  std::istringstream stream(time);
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&_time, format.c_str());
  // Text after the last directive is no date of the format.
  if (stream.fail() || stream.bad() || !endsTheDate(stream)) {
    throw std::invalid_argument("Failed to parse the string " +
                                quotedText(time) +
                                ". Expected a timestamp string in the " +
                                quotedText(format) + " format.");
  }
  // The text has the format's shape but names a day the calendar lacks.
  std::string missing = missingDay(_time, format);
  if (!missing.empty()) {
    throw NoSuchDay("Invalid date " + quotedText(time) + ": " + missing + ".",
                    missing);
  }
}

TimeObject TimeObject::isoDate(const std::string& time) {
  // One object returned on every path, so it is built in the caller's place
  // rather than copied out of this frame field by field.
  TimeObject parsed;
  if (!parseIsoDate(time, parsed._time)) {
    parsed = TimeObject(time, kIsoDate);
  }
  return parsed;
}

int32_t TimeObject::dayOfYear() const {
  int32_t m = _time.tm_mon;
  int32_t before = (m >= 0 && m < 12) ? kDaysBeforeMonth[m] : 0;
  bool leap = _time.tm_year % 4 == 0;
  return before + _time.tm_mday - 1 + ((leap && m >= 2) ? 1 : 0);
}

int32_t TimeObject::daysSinceEpoch() const {
  int32_t y = _time.tm_year;
  // The quarter in single precision, floored, so years before 1969 take
  // off their leap days.
  int32_t leap_days =
      static_cast<int32_t>(std::floor(static_cast<float>(y - 69) * 0.25f));
  return (y - 70) * 365 + leap_days + dayOfYear();
}

}  // namespace velmora::dataset

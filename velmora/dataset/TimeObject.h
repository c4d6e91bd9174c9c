#pragma once

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>

namespace velmora::dataset {

// The refusal of a text that its format reads but that names no day of the
// calendar (2023-02-29, 2023-04-31): reason() says why, in words such as
// "February 2023 has 28 days", for a caller that words the refusal itself.
class NoSuchDay : public std::invalid_argument {
 public:
  NoSuchDay(const std::string& what, std::string reason)
      : std::invalid_argument(what), _reason(std::move(reason)) {}
  const std::string& reason() const { return _reason; }

 private:
  std::string _reason;
};

// A date or time text parsed with a strptime-style format into calendar
// fields, in the "C" locale. Text after the last directive is ignored when
// white space sets it apart (a time of day after a date); text right after
// it, and days past the end of their month, are refused.
class TimeObject {
 public:
  TimeObject(const std::string& time, const std::string& format);
  // TimeObject(time, "%Y-%m-%d"), for the blocks that read dates row by row.
  static TimeObject isoDate(const std::string& time);

  // Seconds of the parsed date at midnight since 1970-01-01; every fourth
  // year counts as a leap year (exact from 1901 to 2099). Saved models
  // depend on this calendar.
  int64_t secondsSinceEpoch() const {
    return static_cast<int64_t>(daysSinceEpoch()) * 86400;
  }
  int32_t daysSinceEpoch() const;

  // Day of the year counted from 0 in the same calendar (a day 0 of the
  // month is the day before its first).
  int32_t dayOfYear() const;

  const std::tm& fields() const { return _time; }
  int year() const { return _time.tm_year; }  // since 1900
  int month() const { return _time.tm_mon; }  // 0 to 11
  int day() const { return _time.tm_mday; }   // 1 to 31

 private:
  TimeObject() = default;

  std::tm _time{};
};

}  // namespace velmora::dataset

#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace velmora::dataset {

// A date or time text parsed with a strptime-style format into calendar
// fields, in the "C" locale. Text after the last directive is ignored.
class TimeObject {
 public:
  TimeObject(const std::string& time, const std::string& format);

  // Seconds of the parsed date at midnight since 1970-01-01; every fourth
  // year counts as a leap year (exact from 1901 to 2099).
  int64_t secondsSinceEpoch() const;
  // Days since 1 January (from 0), with the same leap-year rule.
  int32_t dayOfYear() const;

  const std::tm& fields() const { return _time; }
  int year() const { return _time.tm_year; }  // since 1900
  int month() const { return _time.tm_mon; }  // 0 to 11
  int day() const { return _time.tm_mday; }   // 1 to 31

 private:
  std::tm _time{};
};

}  // namespace velmora::dataset

#include <velmora/dataset/TimeObject.h>

#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace velmora::dataset {

namespace {

constexpr int32_t kDaysBeforeMonth[12] = {0,   31,  59,  90,  120, 151,
                                          181, 212, 243, 273, 304, 334};

}  // namespace

TimeObject::TimeObject(const std::string& time, const std::string& format) {
  std::istringstream stream(time);
  stream.imbue(std::locale::classic());
  stream >> std::get_time(&_time, format.c_str());
  if (stream.fail() || stream.bad()) {
    throw std::invalid_argument("[Time] Failed to parse the string '" + time +
                                "'. Expected a timestamp string in the '" +
                                format + "' format.");
  }
}

int32_t TimeObject::dayOfYear() const {
  int32_t m = _time.tm_mon;
  int32_t before = (m >= 0 && m < 12) ? kDaysBeforeMonth[m] : 0;
  int32_t leap = (_time.tm_year % 4 == 0 && m > 1) ? 1 : 0;
  return before + _time.tm_mday - 1 + leap;
}

int64_t TimeObject::secondsSinceEpoch() const {
  int32_t y = _time.tm_year;
  int32_t days =
      dayOfYear() + 1 + 365 * y - 25551 +
      static_cast<int32_t>(std::floor(static_cast<float>(y - 69) * 0.25f));
  return static_cast<int64_t>(days) * 86400;
}

}  // namespace velmora::dataset

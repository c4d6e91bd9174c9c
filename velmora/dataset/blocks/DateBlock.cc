/*
 * Encodes a calendar date as four sparse features of value 1, each in its own range of positions.
 * buildSegment computes the positions from the parsed date, and explainIndex maps a position back
 * to a day name, a month name or the kind of week. Both rely on the same offsets, so a change to
 * the layout must be made in both.
 */
#include <velmora/dataset/blocks/DateBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/TimeObject.h>

#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset {

namespace {

// Each offset is the sum of the range sizes before it: 7 weekdays, then 12 months make 19, then 5
// weeks of the month make 24. The remaining 53 weeks of the year end at 76.
constexpr uint32_t kMonthOffset = 7;
constexpr uint32_t kWeekOfMonthOffset = 19;
constexpr uint32_t kWeekOfYearOffset = 24;

}  // namespace

std::string DateBlock::dayName(uint32_t day) {
  static const char* const kNames[] = {"Sunday",   "Monday", "Tuesday",
                                       "Wednesday", "Thursday", "Friday",
                                       "Saturday"};
  // The argument is unsigned, so a negative number passed in arrives as a huge one and is refused
  // as well.
  if (day > 6) {
    throw std::invalid_argument("Day number must be between 0 and 6. Received " +
                                std::to_string(day) + ".");
  }
  return kNames[day];
}

std::string DateBlock::monthName(uint32_t month) {
  static const char* const kNames[] = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  if (month > 11) {
    throw std::invalid_argument(
        "Month number must be between 0 and 11. Received " +
        std::to_string(month) + ".");
  }
  return kNames[month];
}

void DateBlock::buildSegment(ColumnarInputSample& row,
                             SegmentedFeatureVector& vector) {
  TimeObject time = TimeObject::isoDate(row.column(_col));
  // Day 0 (1970-01-01) is a Thursday; earlier days count back from it.
  int64_t days = time.secondsSinceEpoch() / 86400;
  // In C++ the remainder of a negative number is negative or zero, hence the added 7. For
  // 1969-12-31, days is -1, which gives -1, then 6, a Wednesday.
  auto weekday = static_cast<uint32_t>(((days % 7) + 7) % 7);
  vector.addSparseFeatureToSegment(weekday, 1.0f);
  vector.addSparseFeatureToSegment(
      kMonthOffset + static_cast<uint32_t>(time.month()), 1.0f);
  // Weeks run in blocks of seven from the 1st, whatever the weekday: days 1 to 7 give 0 and day 31
  // gives 30 / 7 = 4.
  vector.addSparseFeatureToSegment(
      kWeekOfMonthOffset + static_cast<uint32_t>(time.day() - 1) / 7, 1.0f);
  // Even 366 / 7 is only 52, so the feature stays within position 76.
  vector.addSparseFeatureToSegment(
      kWeekOfYearOffset + static_cast<uint32_t>(time.dayOfYear()) / 7, 1.0f);
}

Explanation DateBlock::explainIndex(uint32_t index, ColumnarInputSample& row) {
  (void)row;
  if (index >= kFeatureDim) {
    throw std::invalid_argument("index is out of bounds for date block.");
  }
  std::string keyword;
  if (index < kMonthOffset) {
    // Positions count from Thursday but dayName counts from Sunday. Position 0 becomes 4
    // (Thursday), 2 becomes 6 (Saturday) and 3 becomes 0 (Sunday).
    keyword = dayName(index < 3 ? index + 4 : index - 3);
  } else if (index < kWeekOfMonthOffset) {
    keyword = monthName(index - kMonthOffset);
  } else if (index < kWeekOfYearOffset) {
    // For both week ranges only the kind is named, not which week it was.
    keyword = "week_of_month";
  } else {
    keyword = "week_of_year";
  }
  return Explanation(_col, std::move(keyword));
}

// Only the column is stored. The offsets are constants, so changing them changes what the
// positions of an already saved block mean.
void DateBlock::save(ar::BinaryOutputArchive& archive) const { archive(_col); }

void DateBlock::load(ar::BinaryInputArchive& archive) { archive(_col); }

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::DateBlock,
                               "velmora::dataset::DateBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::DateBlock)

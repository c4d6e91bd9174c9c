/*
 * Parses one date string per row and writes four tokens: weekday, month, week of the month and
 * week of the year. calendarOf computes the raw values; apply shifts them into separate id ranges,
 * and buildExplanationMap repeats the calculation to show the values unshifted. Both list the four
 * parts in the same order, which ties each explanation to its token.
 */
#include <velmora/data/transformations/Date.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>
#include <velmora/dataset/TimeObject.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <vector>

namespace velmora::data {

namespace {

// Weekdays take ids 0-6, months 7-18, weeks of the month 19-23 and weeks of the year 24-76, which
// fills kDim. Changing an offset moves ids that a trained model has learned.
constexpr uint32_t kMonthOffset = 7;
constexpr uint32_t kWeekOfMonthOffset = 19;
constexpr uint32_t kWeekOfYearOffset = 24;

// Calendar values of a date, in the every-fourth-year-leaps calendar that
// saved models were trained with.
struct Calendar {
  int32_t day_of_week;
  int32_t month;
  int32_t week_of_month;
  int32_t week_of_year;
};

Calendar calendarOf(const dataset::TimeObject& time) {
  int32_t yday = time.dayOfYear();
  int32_t day_of_week = time.daysSinceEpoch() % 7;
  // In C++ the remainder takes the sign of the dividend: the day before the epoch gives -1, which
  // becomes 6. Left negative, it would turn into a huge id when cast.
  if (day_of_week < 0) {
    day_of_week += 7;
  }
  // A week of the month is a run of seven days from the first, not a calendar week: day 7 gives 0,
  // day 8 gives 1 and day 31 gives 4.
  return {day_of_week, time.month(), (time.day() - 1) / 7, yday / 7};
}

}  // namespace

Date::Date(const ar::Archive& archive)
    : _input(archive.getAs<std::string>("input_column")),
      _output(archive.getAs<std::string>("output_column")),
      _format(archive.getAs<std::string>("format")) {}

ColumnMap Date::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_input);
  size_t n = columns.numRows();
  std::vector<std::vector<uint32_t>> rows(n);

  forEachRow(n, [&](size_t i) {
    Calendar c = calendarOf(dataset::TimeObject(input->value(i), _format));
    // 1 January 1970 gives 0, 7, 19 and 24.
    rows[i] = {static_cast<uint32_t>(c.day_of_week),
               kMonthOffset + static_cast<uint32_t>(c.month),
               kWeekOfMonthOffset + static_cast<uint32_t>(c.week_of_month),
               kWeekOfYearOffset + static_cast<uint32_t>(c.week_of_year)};
  });

  columns.setColumn(_output,
                    ArrayColumn<uint32_t>::make(std::move(rows), kDim));
  return columns;
}

void Date::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  trace.write(*this, _output, kDim);
}

void Date::buildExplanationMap(const ColumnMap& input, State& state,
                               ExplanationMap& explanations) const {
  ColumnMap output = apply(input, state);
  const std::string& text = input.getValueColumn<std::string>(_input)->value(0);
  Calendar c = calendarOf(dataset::TimeObject(text, _format));
  auto tokens = output.getArrayColumn<uint32_t>(_output)->row(0);
  const std::string& source = explanations.explainKey(_input, text);

  const std::pair<const char*, int32_t> parts[4] = {
      {"day of the week = ", c.day_of_week},
      {"month of the year = ", c.month},
      {"week of the month = ", c.week_of_month},
      {"week of the year = ", c.week_of_year},
  };
  // Index k pairs a raw value with its shifted token, so parts has to follow the order used in
  // apply.
  for (size_t k = 0; k < 4; k++) {
    explanations.store(
        _output, tokens.at(k),
        parts[k].first + std::to_string(parts[k].second) + " from " + source);
  }
}

ar::ConstArchivePtr Date::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("date")));
  map->set("input_column", ar::value(_input));
  map->set("output_column", ar::value(_output));
  map->set("format", ar::value(_format));
  return map;
}

template <class Archive>
void Date::serialize(Archive& archive) {
  // Saved binary data holds the fields in this order.
  archive(_input, _output, _format);
}

}  // namespace velmora::data

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Date, "velmora::data::Date")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::Date)

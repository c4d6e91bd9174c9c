#include <velmora/core/train/metrics_v1/Metrics.h>

#include <velmora/core/train/metrics_v1/CategoricalAccuracy.h>
#include <velmora/core/train/metrics_v1/CategoricalCrossEntropy.h>
#include <velmora/core/train/metrics_v1/FMeasure.h>
#include <velmora/core/train/metrics_v1/MeanSquaredErrorMetric.h>
#include <velmora/core/train/metrics_v1/MetricHelpers.h>
#include <velmora/core/train/metrics_v1/PrecisionAtK.h>
#include <velmora/core/train/metrics_v1/RecallAtK.h>
#include <velmora/core/train/metrics_v1/WeightedMeanAbsolutePercentageError.h>

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace velmora::tovel_v1 {

namespace detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t skipDigits(std::string_view text, size_t pos) {
  while (pos < text.size() && isDigit(text[pos])) {
    pos++;
  }
  return pos;
}

}  // namespace

bool matchesFMeasure(std::string_view name) {
  if (name.empty() || name[0] != 'f') {
    return false;
  }
  size_t pos = 1;
  // The optional beta: digits, then an optional point and more digits. What
  // follows must be "_", so consuming greedily decides the match.
  if (pos < name.size() && isDigit(name[pos])) {
    pos = skipDigits(name, pos);
    if (pos < name.size() && name[pos] == '.') {
      pos = skipDigits(name, pos + 1);
    }
  }
  constexpr std::string_view kMiddle = "_measure(0.";
  if (name.substr(pos, kMiddle.size()) != kMiddle) {
    return false;
  }
  pos += kMiddle.size();
  size_t digitsEnd = skipDigits(name, pos);
  if (digitsEnd == pos) {
    return false;
  }
  return digitsEnd + 1 == name.size() && name[digitsEnd] == ')';
}

float parseFloat(std::string_view text) {
  float value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(),
                                      value, std::chars_format::general);
  if (error == std::errc::result_out_of_range) {
    throw std::out_of_range("stof");
  }
  if (error != std::errc() || end == text.data()) {
    throw std::invalid_argument("stof");
  }
  return value;
}

uint32_t parseAtKName(const std::string& name, std::string_view prefix,
                      std::string_view className) {
  std::string cls(className);
  std::string error =
      "Invoked " + cls + "::make with invalid string '" + name + "'. " + cls +
      "::make should be invoked with a string in the format '" +
      std::string(prefix) + "k', where k is a positive integer.";
  if (!matchesAtK(name, prefix)) {
    throw std::invalid_argument(error);
  }
  // A k past 32 bits is refused rather than wrapped (a wrapped k of 0 would
  // make a metric of nothing).
  std::string_view digits = std::string_view(name).substr(prefix.size());
  uint32_t k = 0;
  auto [end, status] =
      std::from_chars(digits.data(), digits.data() + digits.size(), k);
  if (status != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument(error);
  }
  return k;
}

}  // namespace detail

MetricPtr makeMetric(const std::string& name) {
  if (name == "mean_squared_error") {
    return std::make_shared<MeanSquaredErrorMetric>();
  }
  if (name == "weighted_mean_absolute_percentage_error") {
    return std::make_shared<WeightedMeanAbsolutePercentageError>();
  }
  if (name == "categorical_accuracy") {
    return std::make_shared<CategoricalAccuracy>();
  }
  if (detail::matchesFMeasure(name)) {
    return FMeasure::make(name);
  }
  if (detail::matchesAtK(name, RecallAtK::kPrefix)) {
    return RecallAtK::make(name);
  }
  if (detail::matchesAtK(name, PrecisionAtK::kPrefix)) {
    return PrecisionAtK::make(name);
  }
  if (name == "categorical_cross_entropy") {
    return std::make_shared<CategoricalCrossEntropy>();
  }
  throw std::invalid_argument("'" + name + "' is not a valid metric.");
}

}  // namespace velmora::tovel_v1

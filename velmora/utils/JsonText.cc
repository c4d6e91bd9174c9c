#include <velmora/utils/JsonText.h>

#include <velmora/utils/QuotedText.h>

#include <nlohmann/json.hpp>

#include <string_view>

namespace velmora {

namespace {

// The library's id of a number that does not fit a double.
constexpr int kNumberOverflow = 406;

}  // namespace

std::string jsonRefusalText(const std::exception& e) {
  const auto* range = dynamic_cast<const nlohmann::json::out_of_range*>(&e);
  if (range != nullptr && range->id == kNumberOverflow) {
    // "number overflow parsing '<number>'": the number is all that is kept.
    std::string_view what = e.what();
    size_t open = what.find('\'');
    size_t close = what.rfind('\'');
    std::string_view number;
    if (open != std::string_view::npos && close > open) {
      number = what.substr(open + 1, close - open - 1);
    }
    return "the number " + (number.empty() ? "" : quotedText(number) + " ") +
           "is too large" +
           (number.substr(0, 1) == "-" ? " in magnitude" : "") +
           ": numbers are read as 64-bit floats, which reach about "
           "1.8e+308.";
  }
  return std::string(withoutErrorId(e.what()));
}

}  // namespace velmora

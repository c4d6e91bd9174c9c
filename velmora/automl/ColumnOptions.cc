/*
 * Turns the short option strings of a column into tokenizers, encoders and bin counts, and throws
 * invalid_argument naming the choices when a string is unknown. Options with a number, such as
 * char-5 or ngram-3, go through one strict parser. The check on saved objects works the other way
 * round: it rebuilds the option string from the stored count and passes it to the same functions,
 * so both ways in share their rules and messages.
 */
#include <velmora/automl/ColumnOptions.h>

#include <velmora/automl/DataTypes.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/QuotedText.h>

#include <limits>
#include <optional>
#include <stdexcept>

namespace velmora::automl {

namespace {

// The number after `prefix` when the rest of the option is a run of decimal
// digits without a leading zero (a lone "0" only when zero_allowed). A number
// beyond 32 bits is no number: the counts it would set are 32-bit.
std::optional<uint32_t> countAfter(const std::string& option,
                                   const std::string& prefix,
                                   bool zero_allowed) {
  // An option shorter than the prefix fails the comparison. A bare "char-" is refused by the
  // second test, so digits is never empty and digits[0] below exists.
  if (option.compare(0, prefix.size(), prefix) != 0 ||
      option.size() == prefix.size()) {
    return std::nullopt;
  }
  std::string digits = option.substr(prefix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (digits[0] == '0' && (digits.size() > 1 || !zero_allowed)) {
    return std::nullopt;
  }
  // The largest 32-bit value, 4294967295, has ten digits. Refusing longer runs first keeps stoull
  // from throwing on overflow; 4294967296 also has ten digits, so it passes here and is refused by
  // the comparison below.
  if (digits.size() > 10) return std::nullopt;
  uint64_t value = std::stoull(digits);
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

dataset::TextTokenizerPtr getTextTokenizer(const std::string& option) {
  // The test is for the presence of a number. "char-0" gives none, so it falls through to the
  // general error at the end.
  if (auto k = countAfter(option, "char-", /*zero_allowed=*/false)) {
    return std::make_shared<dataset::CharKGramTokenizer>(*k);
  }
  if (option == "words-punct") {
    return std::make_shared<dataset::WordPunctTokenizer>();
  }
  if (option == "words") {
    return std::make_shared<dataset::NaiveSplitTokenizer>(' ');
  }
  throw std::invalid_argument(
      "Created text column with invalid tokenizer " + quotedText(option) +
      ", please choose one of 'words', 'words-punct', or 'char-k' (k is a "
      "number, e.g. 'char-5').");
}

dataset::TextEncoderPtr getTextEncoder(const std::string& option) {
  // Zero is let through the parser only so that "ngram-0" gets its own message. "ngram-x" and
  // "ngram-01" give no number and end in the general error.
  if (auto n = countAfter(option, "ngram-", /*zero_allowed=*/true)) {
    if (*n == 0) {
      throw std::invalid_argument(
          "Specified 'ngram-N' option with N = 0. Please use N > 0.");
    }
    return std::make_shared<dataset::NGramEncoder>(*n);
  }
  // "none" and "local" are other names for "ngram-1" and "ngram-2".
  if (option == "none") return std::make_shared<dataset::NGramEncoder>(1);
  if (option == "local") return std::make_shared<dataset::NGramEncoder>(2);
  if (option == "global") return std::make_shared<dataset::PairGramEncoder>();
  throw std::invalid_argument(
      "Created text column with invalid contextual_encoding " +
      quotedText(option) +
      ", please choose one of 'none', 'local', 'ngram-N', or 'global'.");
}

void checkOptionsGive(const ar::Archive& tokenizer,
                      const ar::Archive& encoder) {
  // Each count as the option that would have made it, read as options are.
  if (tokenizer.getAs<std::string>("type") == "char_k_gram") {
    // The object made is dropped; only the throw matters. The count is read as 64 bits, so one too
    // large for 32 bits reaches the parser whole and is refused there instead of being cut to a
    // smaller number.
    getTextTokenizer("char-" + std::to_string(tokenizer.getAs<uint64_t>("k")));
  }
  if (encoder.getAs<std::string>("type") == "ngram") {
    getTextEncoder("ngram-" + std::to_string(encoder.getAs<uint64_t>("n")));
  }
}

uint32_t getNumericalGranularity(const NumericalDataType& type) {
  // Matching ignores ASCII case, so "XL" and "xl" both give 3000. The error quotes the string as
  // it was given.
  std::string lowered = text::lowerAscii(type.granularity);
  if (lowered == "xs" || lowered == "extrasmall") return 10;
  if (lowered == "s" || lowered == "small") return 75;
  if (lowered == "m" || lowered == "medium") return 300;
  if (lowered == "l" || lowered == "large") return 1000;
  if (lowered == "xl" || lowered == "extralarge") return 3000;
  throw std::invalid_argument(
      "Invalid numerical granularity \"" + type.granularity +
      "\". Choose one of \"extrasmall\"/\"xs\", \"small\"/\"s\", "
      "\"medium\"/\"m\", \"large\"/\"l\", or \"extralarge\"/\"xl\".");
}

}  // namespace velmora::automl

/*
 * Takes one text through lower-casing, tokenizing, encoding and reduction to ids below dim, and
 * refuses a null tokenizer or encoder early, since the parts are dereferenced later without a
 * check.
 */
#include <velmora/data/transformations/TextFeatures.h>

#include <velmora/dataset/TokenEncoding.h>
#include <velmora/text/StringManipulation.h>

#include <stdexcept>

namespace velmora::data::text_features {

std::vector<uint32_t> encode(const dataset::TextTokenizer& tokenizer,
                             const dataset::TextEncoder& encoder,
                             const std::string& text, bool lowercase,
                             uint32_t dim) {
  auto ids = encoder.encode(lowercase ? tokenizer.tokenize(text::lowerAscii(text))
                                      : tokenizer.tokenize(text));
  // Larger ids wrap: with dim 1000, 2345 becomes 345, so different tokens can end up sharing a
  // feature. dim must not be zero.
  dataset::token_encoding::mod(ids, dim);
  return ids;
}

void checkParts(const dataset::TextTokenizerPtr& tokenizer,
                const dataset::TextEncoderPtr& encoder) {
  if (!tokenizer) {
    throw std::invalid_argument("A text transformation needs a tokenizer.");
  }
  if (!encoder) {
    throw std::invalid_argument("A text transformation needs an encoder.");
  }
}

}  // namespace velmora::data::text_features

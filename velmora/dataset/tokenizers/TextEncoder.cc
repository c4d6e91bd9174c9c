/*
 * Implements the two encoders and their storage in both forms, the keyed archive and cereal's
 * binary one. Names written on saving select the class on loading, so they must stay stable.
 */
#include <velmora/dataset/tokenizers/TextEncoder.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset {

// Reads what toArchive writes: the type key picks the class, and n is stored as 64 bits, so it
// must be read as such.
std::shared_ptr<TextEncoder> TextEncoder::fromArchive(
    const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "ngram") {
    return std::make_shared<NGramEncoder>(
        static_cast<uint32_t>(archive.getAs<uint64_t>("n")));
  }
  if (type == "pairgram") {
    return std::make_shared<PairGramEncoder>();
  }
  throw std::invalid_argument("Invalid encoder type " + quotedText(type) + ".");
}

std::vector<uint32_t> NGramEncoder::encode(std::vector<uint32_t> tokens) const {
  return token_encoding::ngrams(std::move(tokens), _n);
}

uint32_t NGramEncoder::explain(const std::vector<uint32_t>& tokens,
                               uint32_t index, uint32_t dim) const {
  // With n = 1 the features are the tokens themselves, so a feature can be traced back to one
  // token.
  if (_n != 1) {
    throw std::invalid_argument(
        "Explanations are not supported for this type of encoding.");
  }
  // Must precede the loop, where a modulo by zero would be undefined.
  if (dim == 0) {
    throw std::invalid_argument(
        "Cannot explain a feature of a block whose dimension is 0.");
  }
  // The first match wins: tokens {7, 105, 205} with dim 100 and index 5 return 105, though 205
  // also reduces to 5.
  for (uint32_t token : tokens) {
    if (token % dim == index) {
      return token;
    }
  }
  // Reached when no token reduces to index, as with an empty token list.
  throw std::invalid_argument("Error in RCA");
}

ar::ConstArchivePtr NGramEncoder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("ngram"));
  map->set("n", ar::value<uint64_t>(_n));
  return map;
}

void NGramEncoder::save(ar::BinaryOutputArchive& archive) const { archive(_n); }

void NGramEncoder::load(ar::BinaryInputArchive& archive) { archive(_n); }

std::vector<uint32_t> PairGramEncoder::encode(
    std::vector<uint32_t> tokens) const {
  return token_encoding::pairgrams(tokens.data(),
                                   static_cast<uint32_t>(tokens.size()));
}

uint32_t PairGramEncoder::explain(const std::vector<uint32_t>& tokens,
                                  uint32_t index, uint32_t dim) const {
  (void)tokens;
  (void)index;
  (void)dim;
  throw std::invalid_argument(
      "Explanations are not supported for this type of encoding. ");
}

ar::ConstArchivePtr PairGramEncoder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("pairgram"));
  return map;
}

}  // namespace velmora::dataset

// cereal needs the relations to load through a TextEncoder pointer, as neither encoder serializes
// its base. The macros belong at global scope.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NGramEncoder,
                               "velmora::dataset::NGramEncoder")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextEncoder,
                                     velmora::dataset::NGramEncoder)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::PairGramEncoder,
                               "velmora::dataset::PairGramEncoder")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextEncoder,
                                     velmora::dataset::PairGramEncoder)

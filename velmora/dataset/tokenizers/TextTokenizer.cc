/*
 * Turns texts into ids by hashing the pieces cut out at a delimiter, by words and punctuation, or
 * by byte windows. These tokenizers keep no table, so an id is explained by cutting the same text
 * again and finding the piece whose hash it is. The "type" string in an archive picks the class
 * that fromArchive rebuilds, and each toArchive writes the string expected there. The binary save
 * and load pairs carry only settings, while the registrations at the end let cereal store a
 * tokenizer through a base pointer.
 */
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/TokenEncoding.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>
#include <velmora/text/Scanners.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset {

namespace {

// Hashes the pieces again and looks the id up, so the caller must cut the text just as its
// tokenize does. An id that no piece hashes to throws, for example one taken from another text.
std::string responsiblePiece(const std::vector<std::string>& pieces,
                             uint32_t token) {
  auto words = token_encoding::unigramHashToWord(pieces);
  auto found = words.find(token);
  if (found == words.end()) {
    throw std::invalid_argument("Error in RCA.");
  }
  return found->second;
}

}  // namespace

std::shared_ptr<TextTokenizer> TextTokenizer::fromArchive(
    const ar::Archive& archive) {
  // These strings are part of the stored format: changing one here or in a toArchive alone makes
  // archives written earlier unreadable.
  const auto& type = archive.getAs<std::string>("type");
  if (type == "naive_split") {
    return std::make_shared<NaiveSplitTokenizer>(
        archive.getAs<char>("delimiter"));
  }
  if (type == "word_punct") {
    return std::make_shared<WordPunctTokenizer>();
  }
  if (type == "char_k_gram") {
    // toArchive widens the 32-bit k to 64 bits, so this cast gives back the value that was
    // written.
    return std::make_shared<CharKGramTokenizer>(
        static_cast<uint32_t>(archive.getAs<uint64_t>("k")));
  }
  if (type == "wordpiece") {
    return std::make_shared<WordpieceTokenizer>(archive);
  }
  throw std::invalid_argument("Invalid tokenizer type " + quotedText(type) +
                              ".");
}

std::vector<uint32_t> NaiveSplitTokenizer::tokenize(
    const std::string& text) const {
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 4 + 1);  // room for words of about four bytes
  text::forEachPiece(text, _delimiter, [&](std::string_view piece) {
    ids.push_back(token_encoding::hashToken(piece));
  });
  return ids;
}

std::string NaiveSplitTokenizer::getResponsibleWord(const std::string& text,
                                                    uint32_t token) const {
  // The pieces here have to be those forEachPiece visits in tokenize, or a valid id would not be
  // found.
  return responsiblePiece(text::split(text, _delimiter), token);
}

ar::ConstArchivePtr NaiveSplitTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("naive_split"));
  map->set("delimiter", ar::value<char>(_delimiter));
  return map;
}

void NaiveSplitTokenizer::save(ar::BinaryOutputArchive& archive) const {
  archive(_delimiter);
}

void NaiveSplitTokenizer::load(ar::BinaryInputArchive& archive) {
  archive(_delimiter);
}

std::vector<uint32_t> WordPunctTokenizer::tokenize(
    const std::string& text) const {
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 4 + 1);
  text::forEachSentenceToken(text, [&](std::string_view token) {
    ids.push_back(token_encoding::hashToken(token));
  });
  return ids;
}

std::string WordPunctTokenizer::getResponsibleWord(const std::string& text,
                                                   uint32_t token) const {
  return responsiblePiece(text::tokenizeSentence(text), token);
}

ar::ConstArchivePtr WordPunctTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("word_punct"));
  return map;
}

std::vector<uint32_t> CharKGramTokenizer::tokenize(
    const std::string& text) const {
  checkPositive(_k, "k for Char-k grams");
  std::vector<uint32_t> ids;
  // Five bytes with k = 3 give 5 - 3 + 1 = 3 windows. The guard keeps the unsigned subtraction
  // from wrapping: one byte with k = 3 would ask for the largest size_t and make reserve throw.
  if (text.size() >= _k) ids.reserve(text.size() - _k + 1);
  text::forEachCharKGram(text, _k, [&](std::string_view gram) {
    ids.push_back(token_encoding::hashToken(gram));
  });
  return ids;
}

std::string CharKGramTokenizer::getResponsibleWord(const std::string& text,
                                                   uint32_t token) const {
  return responsiblePiece(text::charKGrams(text, _k), token);
}

ar::ConstArchivePtr CharKGramTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("char_k_gram"));
  map->set("k", ar::value<uint64_t>(_k));
  return map;
}

void CharKGramTokenizer::save(ar::BinaryOutputArchive& archive) const {
  archive(_k);
}

// Loading starts from the private default constructor, which leaves k at 0 until this read.
void CharKGramTokenizer::load(ar::BinaryInputArchive& archive) { archive(_k); }

}  // namespace velmora::dataset

// The registered names go into the binary stream and select the class on loading, so they have to
// stay the same even if a class is renamed.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::NaiveSplitTokenizer,
                               "velmora::dataset::NaiveSplitTokenizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::NaiveSplitTokenizer)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::WordPunctTokenizer,
                               "velmora::dataset::WordPunctTokenizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::WordPunctTokenizer)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::CharKGramTokenizer,
                               "velmora::dataset::CharKGramTokenizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::CharKGramTokenizer)

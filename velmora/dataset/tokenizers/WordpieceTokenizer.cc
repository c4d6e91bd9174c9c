/*
 * Cuts text into pieces of a fixed vocabulary and gives each piece's position in the token list as
 * its id. Text passes through basicTokenize, which yields words and punctuation, then
 * wordpieceTokenize, which matches pieces, and last idOf; decode goes the other way. The list and
 * the map from token to position describe one vocabulary, so each way of filling the object, from
 * a text file, an archive or a binary stream, has to set both. After that the methods only read
 * them.
 */
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/text/CodePoints.h>
#include <velmora/text/Scanners.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/FileHelpers.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <algorithm>
#include <stdexcept>

namespace velmora::dataset {

namespace {

const std::wstring kUnk = L"[UNK]";
const std::wstring kMask = L"[MASK]";
const std::wstring kContinuation = L"##";
// Longer words are not matched piece by piece: the work grows with the
// square of the length.
constexpr size_t kMaxWordChars = 200;

}  // namespace

uint32_t WordpieceTokenizer::idOf(const std::wstring& token) const {
  auto found = _token_to_id.find(token);
  if (found == _token_to_id.end()) {
    // Only a vocabulary loaded without "[UNK]" or "[MASK]" gets here.
    throw std::out_of_range("unordered_map::at: key not found");
  }
  return static_cast<uint32_t>(found->second);
}

WordpieceTokenizer::WordpieceTokenizer(const std::string& vocab_file,
                                       bool to_lower)
    : _to_lower(to_lower) {
  auto file = openInputFile(vocab_file);
  skipByteOrderMark(file);
  auto refuse = [&](const std::string& why) {
    throw std::invalid_argument("Vocabulary file '" + vocab_file +
                                "' holds no vocabulary: " + why + ".");
  };
  std::string line;
  size_t number = 0;
  while (std::getline(file, line)) {
    number++;
    // Bytes no token holds: a binary file, not a list of tokens.
    bool control = std::any_of(line.begin(), line.end(), [](char c) {
      // Without the cast, the bytes of non-ASCII characters would be negative where char is signed
      // and would count as control bytes. Carriage return is let through because getline leaves it
      // at the end of lines that close with CR LF.
      auto byte = static_cast<unsigned char>(c);
      return byte < 0x20 && byte != '\t' && byte != '\r';
    });
    if (control || !text::isValidUtf8(line)) {
      refuse("line " + std::to_string(number) + " is not text");
    }
    std::wstring token = text::toUnicode(line);
    // The first empty line ends the vocabulary; tokens after it get no id.
    if (token.empty()) {
      break;
    }
    token = text::stripWide(token, text::whitespaceCharsWide);
    // The list's size before the push is the new token's position, so the first line gets id 0. If
    // a token repeats, the map keeps its last position while the list keeps both: "a", "b", "a"
    // maps "a" to 2, and ids 0 and 2 both decode to "a".
    _token_to_id[token] = _id_to_token.size();
    _id_to_token.push_back(std::move(token));
  }
  // This has to come before the special tokens are added, since they would make the list of an
  // empty file look filled.
  if (_id_to_token.empty()) {
    refuse("it has no tokens");
  }
  // Missing special tokens go at the end so that the ids of the file's own tokens do not move: 100
  // tokens with neither of them give "[UNK]" id 100 and "[MASK]" id 101.
  for (const auto* special : {&kUnk, &kMask}) {
    if (!_token_to_id.count(*special)) {
      _token_to_id[*special] = _id_to_token.size();
      _id_to_token.push_back(*special);
    }
  }
}

WordpieceTokenizer::WordpieceTokenizer(const ar::Archive& archive)
    : _id_to_token(archive.getAs<std::vector<std::wstring>>("id_to_token")),
      _to_lower(archive.getAs<bool>("to_lower")) {
  for (size_t i = 0; i < _id_to_token.size(); i++) {
    // As with a file, a repeated token maps to its last position.
    _token_to_id[_id_to_token[i]] = i;
  }
  if (!_token_to_id.count(kUnk)) {
    throw std::invalid_argument(
        "[WordpieceTokenizer] The vocabulary has no '[UNK]' token.");
  }
}

std::vector<std::wstring> WordpieceTokenizer::basicTokenize(
    const std::string& text) const {
  std::wstring cleaned =
      text::cleanText(text::toUnicode(text::normalizeNfd(text)));
  std::wstring spaced;
  spaced.reserve(cleaned.size());
  // Spaces around each Chinese character make it a word of its own in the whitespace split below,
  // even when it stands inside a run of other letters.
  for (wchar_t c : cleaned) {
    if (text::isChineseChar(c)) {
      spaced += L' ';
      spaced += c;
      spaced += L' ';
    } else {
      spaced += c;
    }
  }
  std::vector<std::wstring> tokens;
  for (auto& word : text::splitOnWhitespaceWide(spaced)) {
    if (_to_lower) {
      word = text::lowerWide(word);
    }
    for (auto& token : text::splitOnPunctuation(word)) {
      tokens.push_back(std::move(token));
    }
  }
  return tokens;
}

// Takes the longest piece that fits at each position and never goes back to try a shorter one.
// With "un" and "##able" in the vocabulary, "unable" shrinks to "un", start becomes 2, and
// "##able" then matches and moves start by 6 - 2 = 4 to the end. If some position has no match,
// the whole word becomes one "[UNK]".
void WordpieceTokenizer::wordpieceTokenize(
    const std::wstring& token, std::vector<std::wstring>& pieces) const {
  for (const auto& word : text::splitOnWhitespaceWide(token)) {
    if (word.size() > kMaxWordChars) {
      pieces.push_back(kUnk);
      continue;
    }
    // Pieces are collected apart from the output so that those found before a failure can be
    // dropped.
    std::vector<std::wstring> found;
    size_t start = 0;
    bool failed = false;
    while (start < word.size()) {
      // The conditional yields a temporary string, which the reference keeps alive for this pass
      // of the loop.
      const std::wstring& prefix = start == 0 ? std::wstring() : kContinuation;
      std::wstring candidate = prefix + word.substr(start);
      bool matched = false;
      // Stopping at the bare prefix means every match covers at least one character of the word,
      // so start always advances and the outer loop ends.
      while (candidate.size() > prefix.size()) {
        if (_token_to_id.count(candidate)) {
          // The length has to be read before the candidate is moved from.
          start += candidate.size() - prefix.size();
          found.push_back(std::move(candidate));
          matched = true;
          break;
        }
        candidate.pop_back();
      }
      if (!matched) {
        failed = true;
        break;
      }
    }
    if (failed) {
      pieces.push_back(kUnk);
    } else {
      for (auto& piece : found) {
        pieces.push_back(std::move(piece));
      }
    }
  }
}

std::vector<std::wstring> WordpieceTokenizer::tokenizeToPieces(
    const std::string& text) const {
  std::vector<std::wstring> pieces;
  for (const auto& token : basicTokenize(text)) {
    wordpieceTokenize(token, pieces);
  }
  return pieces;
}

std::vector<uint32_t> WordpieceTokenizer::tokenize(
    const std::string& text) const {
  std::vector<uint32_t> ids;
  for (const auto& piece : tokenizeToPieces(text)) {
    ids.push_back(idOf(piece));
  }
  return ids;
}

const std::wstring& WordpieceTokenizer::checkedToken(uint32_t id) const {
  if (id >= _id_to_token.size()) {
    throw std::invalid_argument(
        "Attempting to decode invalid token: " + std::to_string(id) + ".");
  }
  return _id_to_token[id];
}

// Joins the tokens with single spaces, except that a "##" piece loses its mark and is glued to
// what precedes it: "un", "##able", "to" gives "unable to". The spacing of the source text is not
// recovered. An id past the list throws.
std::string WordpieceTokenizer::decode(const std::vector<uint32_t>& ids) const {
  std::string result;
  for (size_t i = 0; i < ids.size(); i++) {
    std::string token = text::fromUnicode(checkedToken(ids[i]));
    if (token.compare(0, 2, "##") == 0) {
      result.append(token, 2, std::string::npos);
    } else {
      if (i > 0) {
        result += ' ';
      }
      result += token;
    }
  }
  return result;
}

std::string WordpieceTokenizer::getResponsibleWord(const std::string& text,
                                                   uint32_t token) const {
  (void)text;
  return decode({token});
}

// Looks the token up whole, neither lowercased nor cut into pieces, so a continuation piece must
// be given with its "##". An unknown token gives the id of "[UNK]".
uint32_t WordpieceTokenizer::id(const std::string& token) const {
  auto found = _token_to_id.find(text::toUnicode(text::normalizeNfd(token)));
  if (found == _token_to_id.end()) {
    return unkId();
  }
  return static_cast<uint32_t>(found->second);
}

std::string WordpieceTokenizer::idToToken(uint32_t id) const {
  return text::fromUnicode(checkedToken(id));
}

uint32_t WordpieceTokenizer::unkId() const { return idOf(kUnk); }

// The archive constructor insists only on "[UNK]", so this throws for an archived vocabulary that
// has no "[MASK]".
uint32_t WordpieceTokenizer::maskId() const { return idOf(kMask); }

ar::ConstArchivePtr WordpieceTokenizer::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("wordpiece"));
  map->set("id_to_token", ar::value(_id_to_token));
  map->set("to_lower", ar::value(_to_lower));
  return map;
}

// load reads in this same order: map, list, flag. The map is written in its unordered iteration
// order, so equal vocabularies may give different bytes.
void WordpieceTokenizer::save(ar::BinaryOutputArchive& archive) const {
  archive(cereal::make_size_tag(static_cast<uint64_t>(_token_to_id.size())));
  for (const auto& [token, id] : _token_to_id) {
    archive(token, id);
  }
  archive(cereal::make_size_tag(static_cast<uint64_t>(_id_to_token.size())));
  for (const auto& token : _id_to_token) {
    archive(token);
  }
  archive(_to_lower);
}

void WordpieceTokenizer::load(ar::BinaryInputArchive& archive) {
  // An entry is at least a token's count and its id; a token its count.
  const uint64_t entries = archive.readCount(2 * sizeof(uint64_t));
  _token_to_id.clear();
  std::vector<uint64_t> ids;
  ids.reserve(archive.allocatableCount(entries, sizeof(uint64_t)));
  for (uint64_t i = 0; i < entries; i++) {
    std::wstring token;
    uint64_t id = 0;
    archive(token, id);
    _token_to_id.emplace(std::move(token), id);
    // emplace ignores a repeated token, but its id is still kept here for the range check below.
    ids.push_back(id);
  }
  const uint64_t length = archive.readCount(sizeof(uint64_t));
  ar::readElements(archive, _id_to_token, length,
                   [&](std::wstring& token) { archive(token); });
  archive(_to_lower);
  // The ids can be checked only now because the list follows the map in the stream. A list of 3
  // tokens allows ids 0 to 2.
  for (uint64_t id : ids) {
    if (id >= _id_to_token.size()) {
      throw std::invalid_argument(
          "[WordpieceTokenizer] Token id " + std::to_string(id) +
          " is past the vocabulary of " + std::to_string(_id_to_token.size()) +
          " tokens.");
    }
  }
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::WordpieceTokenizer,
                               "velmora::dataset::WordpieceTokenizer")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::TextTokenizer,
                                     velmora::dataset::WordpieceTokenizer)

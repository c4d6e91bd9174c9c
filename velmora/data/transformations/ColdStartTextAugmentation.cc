/*
 * Makes training texts for a row by combining phrases from its weak text with words from its
 * strong text. The weak text is cut into phrases at punctuation and, if asked, into chunks of
 * fixed length; the strong text becomes one phrase, cut to a maximum length. The merge step joins
 * the two, and every result is turned back into a string. One random generator per row passes
 * through sampling and then merging, so the order of these steps is part of what makes results
 * repeatable.
 */
#include <velmora/data/transformations/ColdStartTextAugmentation.h>

#include <velmora/text/StringManipulation.h>

#include <stdexcept>

namespace velmora::data {

using cold_start::Phrase;
using cold_start::Phrases;

namespace {

// An empty optional passes and means the setting is off; an explicit 0 is refused.
void checkLength(const std::optional<uint32_t>& value, const char* name) {
  if (value && *value == 0) {
    throw std::invalid_argument(std::string("Invalid length parameter: ") +
                                name + " must be greater than 0.");
  }
}

void checkConfig(const TextAugmentationConfig& c) {
  checkLength(c.weak_min_len, "weak_min_len");
  checkLength(c.weak_max_len, "weak_max_len");
  checkLength(c.weak_chunk_len, "weak_chunk_len");
  checkLength(c.weak_sample_num_words, "weak_sample_num_words");
  checkLength(c.strong_max_len, "strong_max_len");
  checkLength(c.strong_sample_num_words, "strong_sample_num_words");
  checkLength(c.strong_to_weak_ratio, "strong_to_weak_ratio");
  if (c.weak_sample_reps == 0) {
    throw std::invalid_argument(
        "Invalid parameter: weak_sample_reps must be greater than 0.");
  }
  if (c.weak_sample_reps > 1000) {
    throw std::invalid_argument(
        "Invalid parameter: weak_sample_reps should be smaller than 1000");
  }
  if (c.weak_min_len && c.weak_max_len && *c.weak_max_len < *c.weak_min_len) {
    throw std::invalid_argument(
        "Invalid length parameter: weak_min_len must not be greater than "
        "weak_max_len.");
  }
  // Equal values are refused too: with strong_max_len 5 the strong phrase has at most 5 words, so
  // a sample may take up to 4.
  if (c.strong_sample_num_words && c.strong_max_len &&
      *c.strong_sample_num_words >= *c.strong_max_len) {
    throw std::invalid_argument(
        "Invalid parameter: strong_sample_num_words must be less than "
        "strong_max_len.");
  }
  // The appending merge samples strong words and needs to know how many.
  if (c.strong_to_weak_ratio && !c.strong_sample_num_words) {
    throw std::invalid_argument(
        "Invalid parameter: strong_to_weak_ratio requires "
        "strong_sample_num_words.");
  }
}

}  // namespace

ColdStartTextAugmentation::ColdStartTextAugmentation(
    std::vector<std::string> strong_columns,
    std::vector<std::string> weak_columns, std::string output_column,
    const TextAugmentationConfig& config, uint32_t seed)
    : TextAugmentationBase(std::move(strong_columns), std::move(weak_columns),
                           std::move(output_column), seed),
      _config(config) {
  checkConfig(_config);
}

// Collects natural phrases and fixed-size chunks side by side, so a word can appear in both. For
// "a b. c d e" with weak_chunk_len 2 and no other limits the result is [a b], [a b], [c d], [c d
// e], [e]: a full chunk is stored as soon as its last word arrives, before the natural phrase
// around it ends.
Phrases ColdStartTextAugmentation::weakPhrases(const std::string& text,
                                               Mt19937& generator) const {
  Phrases result;
  if (text.empty()) {
    return result;
  }
  Phrase natural;
  Phrase chunk;
  auto add_word = [&](const std::string& word) {
    natural.push_back(word);
    if (_config.weak_max_len && natural.size() >= *_config.weak_max_len) {
      result.push_back(std::move(natural));
      // A moved-from vector has unspecified contents, so it is cleared before it takes more words.
      natural.clear();
    }
    if (_config.weak_chunk_len) {
      chunk.push_back(word);
      if (chunk.size() >= *_config.weak_chunk_len) {
        result.push_back(std::move(chunk));
        chunk.clear();
      }
    }
  };

  // Pieces run from one punctuation character up to the next; a character
  // that ends the text starts no piece.
  size_t start = 0;
  // The search starts one past the punctuation that opens the piece. Starting on it would find the
  // same character again and the loop would not advance.
  size_t scan = 0;
  while (true) {
    size_t end = scan;
    while (end < text.size() &&
           !text::isAsciiPunctuation(static_cast<unsigned char>(text[end]))) {
      end++;
    }
    // The piece still begins with the punctuation that ended the one before; it becomes a space
    // and is stripped. Runs such as "..." therefore give empty pieces, which are skipped.
    std::string piece = text::strip(
        text::replacePunctuation(text.substr(start, end - start), ' '),
        text::whitespaceChars);
    start = end;
    scan = end + 1;
    if (!piece.empty()) {
      for (const auto& word : text::splitOnWhitespace(piece)) {
        add_word(word);
      }
      // A piece that leaves the phrase too short is carried into the next: with weak_min_len 3, "a
      // b. c d" gives the single phrase a b c d.
      if (!_config.weak_min_len || natural.size() >= *_config.weak_min_len) {
        result.push_back(std::move(natural));
        natural.clear();
      }
    }
    if (scan >= text.size()) {
      break;
    }
  }
  // What remains at the end is kept even when it is shorter than weak_min_len or weak_chunk_len.
  if (!natural.empty()) {
    result.push_back(std::move(natural));
  }
  if (!chunk.empty()) {
    result.push_back(std::move(chunk));
  }

  // Sampled word subsets replace the phrases found above; they are not added to them.
  if (_config.weak_sample_num_words) {
    return cold_start::sampleWordSubsets(result, *_config.weak_sample_num_words,
                                         _config.weak_sample_reps, generator);
  }
  return result;
}

std::vector<std::string> ColdStartTextAugmentation::augmentSingleRow(
    const std::string& strong_text, const std::string& weak_text,
    uint32_t row_index) const {
  // Seeding by row makes a row's result independent of the order in which rows are processed: seed
  // 10 and row 3 start at 13.
  Mt19937 generator(_seed + row_index);
  Phrase strong = text::tokenizeSentence(text::strip(
      text::replacePunctuation(strong_text, ' '), text::whitespaceChars));
  // The length test matters because resize would pad a shorter phrase with empty words.
  if (_config.strong_max_len && *_config.strong_max_len < strong.size()) {
    strong.resize(*_config.strong_max_len);
  }
  Phrases weak = weakPhrases(weak_text, generator);
  Phrases merged =
      cold_start::merge(weak, strong, _config.strong_sample_num_words,
                        _config.strong_to_weak_ratio, generator);
  std::vector<std::string> texts;
  texts.reserve(merged.size());
  for (const auto& phrase : merged) {
    texts.push_back(cold_start::phraseText(phrase));
  }
  return texts;
}

std::vector<std::string> ColdStartTextAugmentation::augmentMapInput(
    const std::unordered_map<std::string, std::string>& document) const {
  std::string strong;
  for (const auto& name : _strong_columns) {
    auto found = document.find(name);
    if (found == document.end()) {
      throw std::invalid_argument(
          "Strong column not found in the provided document.");
    }
    strong += found->second + " ";
  }
  std::string weak;
  for (const auto& name : _weak_columns) {
    auto found = document.find(name);
    if (found == document.end()) {
      throw std::invalid_argument(
          "Weak column not found in the provided document.");
    }
    // The full stop ends a phrase at the column's end, so without weak_min_len the words of two
    // weak columns do not share a natural phrase. Strong columns are joined by spaces, as they
    // form one phrase anyway.
    weak += found->second + ". ";
  }
  // A single document has no row number, so the seed takes its place: seed 5 starts the generator
  // at 10, and the same document gives the same texts on every call.
  return augmentSingleRow(strong, weak, _seed);
}

}  // namespace velmora::data

/*
 * Makes several noisy texts from one row's strong and weak text. augmentSingleRow cuts the weak
 * words into covering and random slices, merges them with the strong words, and sends each merged
 * phrase through noisyText. One generator is passed by reference through all these steps, so the
 * number and order of draws are part of the result: adding, dropping or moving one changes what
 * the same seed yields from there on. The slicing relies on the limits that
 * VariableLengthConfig::check enforces.
 */
#include <velmora/data/transformations/VariableLengthColdStart.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/text/Perturbation.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/ParameterCheck.h>

#include <cereal/types/optional.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace velmora::data {

using cold_start::Phrase;
using cold_start::Phrases;

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. Insertion picks by position, so reordering or extending the list changes the texts a
// given seed produces.
const std::vector<std::string>& stopWords() {
  static const std::vector<std::string> kWords = {
    "a", "about", "above", "after", "again", "against", "ain", "all", "am",
    "an", "and", "any", "are", "aren", "aren't", "as", "at", "be", "because",
    "been", "before", "being", "below", "between", "both", "but", "by", "can",
    "couldn", "couldn't", "d", "did", "didn", "didn't", "do", "does", "doesn",
    "doesn't", "doing", "don", "don't", "down", "during", "each", "few", "for",
    "from", "further", "had", "hadn", "hadn't", "has", "hasn", "hasn't", "have",
    "haven", "haven't", "having", "he", "her", "here", "hers", "herself", "him",
    "himself", "his", "how", "i", "if", "in", "into", "is", "isn", "isn't",
    "it", "it's", "its", "itself", "just", "ll", "m", "ma", "me", "mightn",
    "mightn't", "more", "most", "mustn", "mustn't", "my", "myself", "needn",
    "needn't", "no", "nor", "not", "now", "o", "of", "off", "on", "once",
    "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own",
    "re", "s", "same", "shan", "shan't", "she", "she's", "should", "should've",
    "shouldn", "shouldn't", "so", "some", "such", "t", "than", "that",
    "that'll", "the", "their", "theirs", "them", "themselves", "then", "there",
    "these", "they", "this", "those", "through", "to", "too", "under", "until",
    "up", "ve", "very", "was", "wasn", "wasn't", "we", "were", "weren",
    "weren't", "what", "when", "where", "which", "while", "who", "whom", "why",
    "will", "with", "won", "won't", "wouldn", "wouldn't", "y", "you", "you'd",
    "you'll", "you're", "you've", "your", "yours", "yourself", "yourselves",
    "could", "he'd", "he'll", "he's", "here's", "how's", "i'd", "i'll", "i'm",
    "i've", "let's", "ought", "she'd", "she'll", "that's", "there's", "they'd",
    "they'll", "they're", "they've", "we'd", "we'll", "we're", "we've",
    "what's", "when's", "where's", "who's", "why's", "would",
  };
  return kWords;
}

// Matches exact spelling and case: "the" is found, "The" is not. The set is built once from
// stopWords, so the two cannot disagree.
bool isStopWord(const std::string& word) {
  static const std::unordered_set<std::string> kSet(stopWords().begin(),
                                                    stopWords().end());
  return kSet.count(word) > 0;
}

namespace {

void checkProbability(float value, const std::string& name) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // as well.
  if (!(value >= 0.0f && value <= 1.0f)) {
    throw std::invalid_argument("Invalid parameter: " + name +
                                " must be between 0 and 1.0.");
  }
}

// Lengths are word counts and fit 32 bits in any real document; the draw
// works on 32-bit bounds.
uint32_t bound32(uint64_t value) {
  // Clamps instead of truncating: 4294967296 becomes 4294967295, where a plain cast would give 0.
  return static_cast<uint32_t>(
      std::min<uint64_t>(value, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

VariableLengthConfig::VariableLengthConfig(
    uint64_t covering_min_length, uint64_t covering_max_length,
    std::optional<uint32_t> max_covering_phrases, uint64_t slice_min_length,
    std::optional<uint64_t> slice_max_length, uint32_t slice_count,
    bool include_full_text, bool replace_punctuation,
    uint32_t strong_sample_num_words,
    std::optional<uint32_t> strong_to_weak_ratio,
    float stopword_removal_probability, float stopword_insertion_probability,
    float word_removal_probability, float word_perturbation_probability,
    uint64_t space_replacement_count, uint64_t deletion_count,
    uint64_t duplication_count, uint64_t adjacent_key_count)
    : covering_min_length(covering_min_length),
      covering_max_length(covering_max_length),
      max_covering_phrases(max_covering_phrases),
      slice_min_length(slice_min_length),
      slice_max_length(slice_max_length),
      slice_count(slice_count),
      include_full_text(include_full_text),
      replace_punctuation(replace_punctuation),
      strong_sample_num_words(strong_sample_num_words),
      strong_to_weak_ratio(strong_to_weak_ratio),
      stopword_removal_probability(stopword_removal_probability),
      stopword_insertion_probability(stopword_insertion_probability),
      word_removal_probability(word_removal_probability),
      word_perturbation_probability(word_perturbation_probability),
      space_replacement_count(space_replacement_count),
      deletion_count(deletion_count),
      duplication_count(duplication_count),
      adjacent_key_count(adjacent_key_count) {
  check();
}

// Runs after construction and after load. The slicing depends on it: a positive covering minimum
// makes each covering slice advance, and minimums not above maximums keep the bounds of the draws
// in order. Equal minimum and maximum are allowed and fix the length.
void VariableLengthConfig::check() const {
  checkPositive(covering_min_length, "covering_min_length");
  checkPositive(covering_max_length, "covering_max_length");
  checkPositive(slice_min_length, "slice_min_length");
  if (slice_max_length) {
    checkPositive(*slice_max_length, "slice_max_length");
  }
  checkProbability(stopword_removal_probability,
                   "stopword_removal_probability");
  checkProbability(stopword_insertion_probability,
                   "stopword_insertion_probability");
  checkProbability(word_removal_probability, "word_removal_probability");
  checkProbability(word_perturbation_probability,
                   "word_perturbation_probability");
  if (covering_max_length < covering_min_length) {
    throw std::invalid_argument(
        "covering_min_length must be <= covering_max_length.");
  }
  if (slice_max_length && *slice_max_length < slice_min_length) {
    throw std::invalid_argument("slice_min_length must be <= slice_max_length.");
  }
}

// One list serves both save and load, so the two orders cannot drift apart. The order is the byte
// format: inserting, removing or swapping a field makes existing bytes read into the wrong
// members.
template <class Archive, class Config>
void VariableLengthConfig::fields(Archive& archive, Config& c) {
  archive(c.covering_min_length, c.covering_max_length, c.max_covering_phrases,
          c.slice_min_length, c.slice_max_length, c.slice_count,
          c.include_full_text, c.replace_punctuation,
          c.strong_sample_num_words, c.strong_to_weak_ratio,
          c.stopword_removal_probability, c.stopword_insertion_probability,
          c.word_removal_probability, c.word_perturbation_probability,
          c.space_replacement_count, c.deletion_count, c.duplication_count,
          c.adjacent_key_count);
}

void VariableLengthConfig::save(ar::BinaryOutputArchive& archive) const {
  fields(archive, *this);
}

void VariableLengthConfig::load(ar::BinaryInputArchive& archive) {
  fields(archive, *this);
  // Without these checks a zero covering length never ends its slices.
  check();
}

void VariableLengthConfig::saveStream(std::ostream& output) const {
  ar::writeBinary(output, *this);
}

std::shared_ptr<VariableLengthConfig> VariableLengthConfig::loadStream(
    std::istream& input) {
  // Called without arguments, the constructor fills in its defaults, which already pass check;
  // load then overwrites them.
  return ar::readBinary(input, std::make_shared<VariableLengthConfig>());
}

// Keeps its own copy of the config, so later changes to the caller's object have no effect here.
// The config is not checked again.
VariableLengthColdStart::VariableLengthColdStart(
    std::vector<std::string> strong_columns,
    std::vector<std::string> weak_columns, std::string output_column,
    const VariableLengthConfig& config, uint32_t seed)
    : TextAugmentationBase(std::move(strong_columns), std::move(weak_columns),
                           std::move(output_column), seed),
      _config(config) {}

Phrase VariableLengthColdStart::words(const std::string& text) const {
  // Punctuation goes before the strip, so the space left by a mark at either end, as in "red
  // car!", is stripped too.
  std::string cleaned =
      _config.replace_punctuation ? text::replacePunctuation(text, ' ') : text;
  return text::tokenizeSentence(text::strip(cleaned, text::whitespaceChars));
}

// Cuts the words into consecutive slices that together hold each word once, as long as no phrase
// limit applies. Needs at least one word: with none, lo would be 0 and the unsigned test for less
// than lo could never end the loop.
Phrases VariableLengthColdStart::coveringSlices(const Phrase& words,
                                                Mt19937& generator) const {
  const size_t n = words.size();
  const size_t lo = std::min<uint64_t>(n, _config.covering_min_length);
  const uint32_t hi = bound32(_config.covering_max_length);
  Phrases slices;
  size_t start = 0;
  while (true) {
    size_t length = uniformInt(generator, static_cast<uint32_t>(lo), hi);
    length = std::min(length, n - start);
    // A rest shorter than lo joins the current slice instead of forming its own, so the last slice
    // can exceed the maximum. With 12 words and lo 5, a draw of 6 leaves 6 and stands; a next draw
    // of 5 would leave 1, so that slice takes all 6.
    if (n - start - length < lo) {
      length = n - start;
    }
    slices.emplace_back(words.begin() + start, words.begin() + start + length);
    // Holds once the slice above has taken everything. Otherwise at least lo words remain, which
    // keeps every later slice at lo words or more.
    if (n - start - length < lo) {
      break;
    }
    start += length;
  }
  if (_config.max_covering_phrases &&
      *_config.max_covering_phrases < slices.size()) {
    // Shuffling before the cut keeps a random choice of slices instead of the first ones. Without
    // a cut there is no shuffle, so no draws are spent and the slices stay in text order. A limit
    // of 0 drops them all.
    shuffle(slices, generator);
    slices.resize(*_config.max_covering_phrases);
  }
  return slices;
}

// Draws slices independently, so they may overlap or repeat. Needs at least one word to give
// non-empty slices.
Phrases VariableLengthColdStart::randomSlices(const Phrase& words,
                                              Mt19937& generator) const {
  const uint32_t n = bound32(words.size());
  // A text shorter than the minimum lowers the bound to its own length: with 3 words and a minimum
  // of 5, lo and hi are both 3 and each slice is the whole text.
  const uint32_t lo = std::min(n, bound32(_config.slice_min_length));
  uint32_t hi = n;
  if (_config.slice_max_length && *_config.slice_max_length < n) {
    hi = static_cast<uint32_t>(*_config.slice_max_length);
  }
  Phrases slices;
  for (uint32_t s = 0; s < _config.slice_count; s++) {
    uint32_t length = uniformInt(generator, lo, hi);
    // Both bounds are inclusive, so the last possible slice ends at the final word: with 12 words
    // and length 5, start runs from 0 to 7, and 7 covers words 7 to 11.
    uint32_t start = uniformInt(generator, 0, n - length);
    slices.emplace_back(words.begin() + start, words.begin() + start + length);
  }
  return slices;
}

// Decides word by word on removal, perturbation and an inserted stop word, then applies the
// character noise to the joined text. The result is empty if every word is removed and the
// character noise adds nothing.
std::string VariableLengthColdStart::noisyText(const Phrase& phrase,
                                               Mt19937& generator) const {
  const auto& c = _config;
  std::string text;
  for (size_t w = 0; w < phrase.size(); w++) {
    std::string word = phrase[w];
    // The draw comes before the stop word lookup, so each word reaching this test costs one draw
    // whether or not it is a stop word. A probability of zero skips the draw altogether.
    if (c.stopword_removal_probability != 0 &&
        uniformFraction(generator) < c.stopword_removal_probability &&
        isStopWord(word)) {
      continue;
    }
    if (c.word_removal_probability != 0 &&
        uniformFraction(generator) < c.word_removal_probability) {
      continue;
    }
    // Drawn for every kept word, so later draws do not depend on the
    // probability.
    float u = uniformFraction(generator);
    if (c.word_perturbation_probability != 0 &&
        u < c.word_perturbation_probability && !word.empty()) {
      // The draw that chose perturbation also picks the end: with a probability of 0.2, u below
      // 0.1 drops the first character and u from 0.1 up to 0.2 drops the last.
      if (u < c.word_perturbation_probability / 2) {
        word.erase(0, 1);
      } else {
        word.pop_back();
      }
    }
    if (c.stopword_insertion_probability != 0 &&
        uniformFraction(generator) < c.stopword_insertion_probability) {
      // Selection sampling: the candidate with j left is taken when a draw
      // in [0, j - 1] is 0.
      const auto& candidates = stopWords();
      // Each candidate is equally likely: with three, the chances are 1/3, then 2/3 times 1/2,
      // then the remaining 1/3. The last one draws from [0, 0], so one is always inserted, in
      // front of the current word.
      for (size_t i = 0; i < candidates.size(); i++) {
        uint32_t left = static_cast<uint32_t>(candidates.size() - i);
        if (uniformInt(generator, 0, left - 1) == 0) {
          text += candidates[i];
          text += ' ';
          break;
        }
      }
    }
    text += word;
    if (w + 1 < phrase.size()) {
      text += ' ';
    }
  }
  return text::perturb(text, c.space_replacement_count, c.deletion_count,
                       c.duplication_count, c.adjacent_key_count, generator);
}

std::vector<std::string> VariableLengthColdStart::augmentSingleRow(
    const std::string& strong_text, const std::string& weak_text,
    uint32_t row_index) const {
  // A generator per row, seeded from the row's index, makes a row's texts independent of the order
  // in which rows are processed.
  Mt19937 generator(_seed + row_index);
  Phrase strong = words(strong_text);
  Phrase weak_words = words(weak_text);
  Phrases weak;
  // coveringSlices cannot handle an empty list, so a row without weak words skips both slicers and
  // goes to merge with no weak phrases.
  if (!weak_words.empty()) {
    weak = coveringSlices(weak_words, generator);
    Phrases random = randomSlices(weak_words, generator);
    weak.insert(weak.end(), random.begin(), random.end());
  }
  Phrases merged =
      cold_start::merge(weak, strong, _config.strong_sample_num_words,
                        _config.strong_to_weak_ratio, generator);
  std::vector<std::string> texts;
  for (const auto& phrase : merged) {
    std::string text = noisyText(phrase, generator);
    // Noise can remove every word of a phrase; such phrases are dropped, so a row may yield fewer
    // texts than merged phrases, or none.
    if (!text.empty()) {
      texts.push_back(std::move(text));
    }
  }
  // Joins in only when at least two phrases survived, so a row with one phrase still gives one
  // text. It gets noise of its own and is made last, so turning it on leaves the row's other texts
  // unchanged.
  if (_config.include_full_text && texts.size() > 1) {
    texts.push_back(noisyText(words(strong_text + " " + weak_text), generator));
  }
  return texts;
}

}  // namespace velmora::data

/*
 * Expands each row of a table into several rows, one per phrase, for the subclasses that implement
 * augmentSingleRow. apply joins the strong and the weak columns into two texts, calls the subclass
 * for the rows in parallel, then flattens the phrases in row order and repeats the remaining
 * columns to match. The free functions below are tools for building phrases: sampleWordSubsets
 * draws random words, and merge combines strong and weak phrases by one of two schemes. Their
 * random draws come from the caller's generator, so the order of the calls affects the result.
 */
#include <velmora/data/transformations/TextAugmentationBase.h>

#include <velmora/utils/InterruptCheck.h>
#include <velmora/utils/ParallelExceptions.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::data::cold_start {

namespace {

// Row i of the result: the row's values of the named string columns joined
// by the separator.
ColumnPtr joinColumns(const ColumnMap& columns,
                      const std::vector<std::string>& names,
                      const std::string& separator) {
  std::vector<ValueColumnBasePtr<std::string>> inputs;
  for (const auto& name : names) {
    inputs.push_back(columns.getValueColumn<std::string>(name));
  }
  const size_t n = columns.numRows();
  // With no names each row stays an empty string. The separator goes in even next to an empty
  // value, so "" and "x" joined by ". " give ". x".
  std::vector<std::string> joined(n);
#pragma omp parallel for schedule(static) if (n > 1)
  for (size_t i = 0; i < n; i++) {
    for (size_t c = 0; c < inputs.size(); c++) {
      if (c > 0) {
        joined[i] += separator;
      }
      joined[i] += inputs[c]->value(i);
    }
  }
  return StringColumn::make(std::move(joined));
}

}  // namespace

TextAugmentationBase::TextAugmentationBase(
    std::vector<std::string> strong_columns,
    std::vector<std::string> weak_columns, std::string output_column,
    uint32_t seed)
    : _strong_columns(std::move(strong_columns)),
      _weak_columns(std::move(weak_columns)),
      _output_column(std::move(output_column)),
      _seed(seed) {}

ColumnMap TextAugmentationBase::apply(ColumnMap columns,
                                      State& /*state*/) const {
  // Both texts are joined before either is stored, so an input column that is itself named
  // "strong_text" or "weak_text" is still read with its own values.
  auto strong_text = joinColumns(columns, _strong_columns, " ");
  auto weak_text = joinColumns(columns, _weak_columns, ". ");
  columns.setColumn("strong_text", strong_text);
  columns.setColumn("weak_text", weak_text);
  auto strong = columns.getValueColumn<std::string>("strong_text");
  auto weak = columns.getValueColumn<std::string>("weak_text");

  const size_t n = columns.numRows();
  // Each row fills its own slot; joining the slots in row order keeps the
  // result independent of the order in which threads finish.
  std::vector<std::vector<std::string>> rows(n);
  // In pieces, so that a whole table's augmentation can be interrupted.
  ParallelExceptions errors;
  inInterruptiblePieces(n, [&](size_t begin, size_t end) {
#pragma omp parallel for schedule(static)
    for (size_t i = begin; i < end; i++) {
      // An exception must not leave an OpenMP loop, so errors keeps it until rethrow is called
      // after the last piece.
      errors.run(i, [&] {
        rows[i] = augmentSingleRow(strong->value(i), weak->value(i),
                                   static_cast<uint32_t>(i));
      });
    }
  });
  errors.rethrow();

  std::vector<std::string> phrases;
  // Entry j is the row that phrase j came from. If row 0 gives two phrases, row 1 none and row 2
  // one, this holds 0, 0, 2, and row 1 has no place in the result.
  std::vector<size_t> sources;
  for (size_t i = 0; i < n; i++) {
    for (auto& phrase : rows[i]) {
      if (!phrase.empty()) {
        phrases.push_back(std::move(phrase));
        sources.push_back(i);
      }
    }
  }

  columns.dropColumn("strong_text");
  columns.dropColumn("weak_text");
  for (const auto* names : {&_strong_columns, &_weak_columns}) {
    for (const auto& name : *names) {
      // A name may be gone already, because it stands in both lists or equals one of the two names
      // dropped above.
      if (columns.containsColumn(name)) {
        columns.dropColumn(name);
      }
    }
  }
  // Repeats the other columns by source row. The inputs are dropped first so that they are not
  // copied for each phrase, and the output is set afterwards because it has one value per phrase,
  // not per input row. Its name may therefore be that of a dropped column.
  ColumnMap result = columns.permuteRows(sources);
  result.setColumn(_output_column, StringColumn::make(std::move(phrases)));
  return result;
}

// Follows apply: the inputs are read, then dropped with the two temporary names, and the output is
// written last.
void TextAugmentationBase::traceColumns(ColumnTrace& trace) const {
  for (const auto* names : {&_strong_columns, &_weak_columns}) {
    for (const auto& name : *names) {
      trace.read(*this, name);
    }
  }
  trace.drop("strong_text");
  trace.drop("weak_text");
  for (const auto* names : {&_strong_columns, &_weak_columns}) {
    for (const auto& name : *names) {
      trace.drop(name);
    }
  }
  trace.write(*this, _output_column, std::nullopt);
}

// Always throws, so a pipeline that contains such a step cannot be archived this way.
ar::ConstArchivePtr TextAugmentationBase::toArchive() const {
  throw std::invalid_argument(
      "Cannot convert cold start transformation to archive.");
}

// The blank after the last word stays. An empty phrase gives an empty string, which apply leaves
// out.
std::string phraseText(const Phrase& phrase) {
  std::string text;
  for (const auto& word : phrase) {
    text += word;
    text += ' ';
  }
  return text;
}

Phrases sampleWordSubsets(const Phrases& phrases, uint32_t k,
                          uint32_t repetitions, Mt19937& generator) {
  if (repetitions == 0) {
    throw std::invalid_argument(
        "Invalid number of sampling repetitions: must be greater than 0.");
  }
  Phrases result;
  for (const auto& phrase : phrases) {
    // Kept once whatever the number of repetitions, so callers cannot count on getting
    // `repetitions` phrases back.
    if (phrase.size() <= k) {
      result.push_back(phrase);
      continue;
    }
    std::vector<uint32_t> positions(phrase.size());
    for (uint32_t i = 0; i < positions.size(); i++) {
      positions[i] = i;
    }
    for (uint32_t r = 0; r < repetitions; r++) {
      // Each repetition shuffles on from the arrangement the last one left.
      shuffle(positions, generator);
      // Sorting the first k positions puts the chosen words back in reading order: 4, 1, 0, 2, 3
      // with k = 2 becomes 1, 4. The next shuffle starts from this arrangement, so leaving out the
      // sort would also change later draws. Two repetitions may choose the same words.
      std::sort(positions.begin(), positions.begin() + k);
      Phrase subset;
      subset.reserve(k);
      for (uint32_t i = 0; i < k; i++) {
        subset.push_back(phrase[positions[i]]);
      }
      result.push_back(std::move(subset));
    }
  }
  return result;
}

Phrases prefixMerge(const Phrases& weak, const Phrase& strong,
                    std::optional<uint32_t> k, Mt19937& generator) {
  if (weak.empty()) {
    return {strong};
  }
  Phrases subsets;
  if (k) {
    subsets = sampleWordSubsets({strong}, *k,
                                static_cast<uint32_t>(weak.size()), generator);
  }
  Phrases merged;
  merged.reserve(weak.size());
  for (size_t i = 0; i < weak.size(); i++) {
    // subsets is empty without k and holds a single entry when the strong phrase has at most k
    // words. Beyond its end the whole strong phrase is used.
    Phrase phrase = i < subsets.size() ? subsets[i] : strong;
    phrase.insert(phrase.end(), weak[i].begin(), weak[i].end());
    merged.push_back(std::move(phrase));
  }
  return merged;
}

Phrases appendingMerge(const Phrases& weak, const Phrase& strong, uint32_t k,
                       uint32_t ratio, Mt19937& generator) {
  if (weak.empty()) {
    return {strong};
  }
  Phrases merged = weak;
  // With 3 weak phrases, ratio 2, k = 4 and 10 strong words, the result has 3 + 6 + 1 = 10
  // phrases. A strong phrase of at most k words comes back once, which gives 3 + 1 + 1 = 5. A
  // ratio of 0 makes sampleWordSubsets throw.
  auto subsets = sampleWordSubsets(
      {strong}, k, ratio * static_cast<uint32_t>(weak.size()), generator);
  merged.insert(merged.end(), subsets.begin(), subsets.end());
  merged.push_back(strong);
  return merged;
}

Phrases merge(const Phrases& weak, const Phrase& strong,
              std::optional<uint32_t> k, std::optional<uint32_t> ratio,
              Mt19937& generator) {
  if (!ratio) {
    return prefixMerge(weak, strong, k, generator);
  }
  // Checked before the weak phrases are looked at, so a ratio without k fails even for a row that
  // has none.
  if (!k) {
    throw std::invalid_argument(
        "Invalid parameter: strong_to_weak_ratio requires "
        "strong_sample_num_words.");
  }
  return appendingMerge(weak, strong, *k, *ratio, generator);
}

}  // namespace velmora::data::cold_start

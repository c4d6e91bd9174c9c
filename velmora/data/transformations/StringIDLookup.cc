/*
 * Turns the strings of one column into vocabulary ids: one id per value or, with a delimiter, one
 * per non-empty item. apply first looks strings up in parallel without adding any, then checks
 * that a bounded vocabulary has room, then adds the new strings on one thread. The vocabulary
 * itself lives in the State under the key, so the archives written here carry the key and not the
 * ids. buildExplanationMap goes back from the ids of a single row to the text they came from.
 */
#include <velmora/data/transformations/StringIDLookup.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>
#include <velmora/data/transformations/SettingChecks.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <unordered_set>
#include <vector>

namespace velmora::data {

StringIDLookup::StringIDLookup(std::string input_column,
                               std::string output_column, std::string vocab_key,
                               std::optional<uint64_t> max_vocab_size,
                               std::optional<char> delimiter)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _vocab_key(std::move(vocab_key)),
      _max_vocab_size(max_vocab_size),
      _delimiter(delimiter) {}

// The two optional settings may be absent from the archive, as toArchive writes them only when
// they are set.
StringIDLookup::StringIDLookup(const ar::Archive& archive)
    : _input_column(archive.getAs<std::string>("input_column")),
      _output_column(archive.getAs<std::string>("output_column")),
      _vocab_key(archive.getAs<std::string>("vocab_key")),
      _max_vocab_size(archiveOptU32(archive, "max_vocab_size")),
      _delimiter(archive.getOpt<char>("delimiter")) {}

ColumnMap StringIDLookup::apply(ColumnMap columns, State& state) const {
  auto input = columns.getValueColumn<std::string>(_input_column);
  const size_t n = input->numRows();

  // A vocabulary made here enters the state only once the table passed.
  dataset::ThreadSafeVocabularyPtr made;
  // The size bound of this object counts only when it creates the vocabulary. One already in the
  // state keeps its own bound, which is why the check further down asks vocab.maxSize() and not
  // _max_vocab_size.
  if (!state.containsVocab(_vocab_key)) {
    std::optional<uint32_t> max;
    if (_max_vocab_size) {
      max = static_cast<uint32_t>(*_max_vocab_size);
    }
    made = std::make_shared<dataset::ThreadSafeVocabulary>(max);
  }
  auto& vocab = made ? *made : *state.getVocab(_vocab_key);

  // Strings already held are found on every thread; new ones take their ids
  // afterwards in row order, so that the ids (a model's classes among them)
  // do not depend on how the threads were scheduled.
  auto items = [&](size_t i, auto&& use) {
    const std::string& value = input->value(i);
    if (!_delimiter) {
      return use(value);
    }
    // Stops at the first item that use turns down and passes the refusal on. Empty items are
    // skipped, so a value with nothing between its delimiters gives an empty row; without a
    // delimiter an empty string is looked up like any other.
    for (const auto& item : dataset::csv::parseLine(value, *_delimiter)) {
      if (!item.empty() && !use(item)) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::vector<uint32_t>> rows(n);
  // Bytes and not vector<bool>, whose packed bits would make threads that write neighbouring rows
  // race on the same byte.
  std::vector<uint8_t> unseen(n, 0);
  {
    // The inner block ends the hold before the loops below, the last of which adds strings through
    // getUid.
    auto held = vocab.holdAdditions();
    forEachRow(n, [&](size_t i) {
      unseen[i] = !items(i, [&](const std::string& item) {
        auto uid = vocab.findUid(item);
        if (uid) {
          rows[i].push_back(*uid);
        }
        return uid.has_value();
      });
    });
  }
  // Only a model's target has a bounded vocabulary: its bound is the
  // model's count of classes. The new strings are counted in row order
  // before any is added, so a refused table leaves the vocabulary as it was.
  if (auto maximum = vocab.maxSize()) {
    // Distinct new strings so far; a string that turns up in several rows takes up one place only.
    std::unordered_set<std::string> fresh;
    for (size_t i = 0; i < n; i++) {
      if (!unseen[i]) {
        continue;
      }
      items(i, [&](const std::string& item) {
        // With a maximum of 3 and 2 strings held, the first new string gives 2 + 1 = 3 and passes;
        // a second, different one gives 2 + 2 = 4 and throws, reporting 3 others.
        if (!vocab.findUid(item) && fresh.insert(item).second &&
            vocab.size() + fresh.size() > *maximum) {
          throw std::invalid_argument(
              "Found a new class " + quotedText(item) + " in column " +
              quotedText(_input_column) + ", but the model takes " +
              std::to_string(*maximum) +
              (*maximum == 1 ? " class" : " classes") + " (n_target_classes=" +
              std::to_string(*maximum) + ") and has seen " +
              std::to_string(vocab.size() + fresh.size() - 1) + " others.");
        }
        return true;
      });
    }
  }
  for (size_t i = 0; i < n; i++) {
    if (unseen[i]) {
      // The first pass left the ids found before the first unknown item. For "a,new,a" with only
      // "a" held that is one id, and without the clear it would stand in front of the three pushed
      // here.
      rows[i].clear();
      items(i, [&](const std::string& item) {
        rows[i].push_back(vocab.getUid(item));
        return true;
      });
    }
  }

  if (made) {
    // Last use of made: vocab refers to the same object, which the state owns from here on.
    state.addVocab(_vocab_key, std::move(made));
  }
  std::optional<size_t> dim;
  if (_max_vocab_size) {
    dim = *_max_vocab_size;
  }
  columns.setColumn(_output_column, TokenArrayColumn::make(std::move(rows), dim));
  return columns;
}

void StringIDLookup::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input_column);
  trace.useState(_vocab_key);
  // Must agree with the dimension that apply gives the output column.
  std::optional<size_t> dim;
  if (_max_vocab_size) {
    dim = *_max_vocab_size;
  }
  trace.write(*this, _output_column, dim);
}

// Explains row 0 only. The items are split as in apply, but looked up with getExistingUid so that
// explaining adds nothing to the vocabulary.
void StringIDLookup::buildExplanationMap(const ColumnMap& input, State& state,
                                         ExplanationMap& explanations) const {
  const std::string& value =
      input.getValueColumn<std::string>(_input_column)->value(0);
  const auto& vocab = *state.getVocab(_vocab_key);
  const std::string origin = explanations.explainKey(_input_column, value);

  std::vector<std::string> items;
  if (_delimiter) {
    items = dataset::csv::parseLine(value, *_delimiter);
  } else {
    items.push_back(value);
  }
  for (const auto& item : items) {
    uint32_t id;
    try {
      id = vocab.getExistingUid(item);
    } catch (const std::invalid_argument&) {
      continue;  // never seen by apply, so no feature to explain
    }
    explanations.store(_output_column, id,
                       "item " + quotedText(item) + " from " + origin);
  }
}

// The keys must match those read by the constructor that takes an archive.
ar::ConstArchivePtr StringIDLookup::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("string_id_lookup"));
  map->set("input_column", ar::value(_input_column));
  map->set("output_column", ar::value(_output_column));
  map->set("vocab_key", ar::value(_vocab_key));
  if (_max_vocab_size) {
    map->set("max_vocab_size", ar::value(*_max_vocab_size));
  }
  if (_delimiter) {
    map->set("delimiter", ar::value(*_delimiter));
  }
  return map;
}

// The order of the fields is the binary layout, so load has to list them in the same order.
void StringIDLookup::save(ar::BinaryOutputArchive& archive) const {
  archive(_input_column,
          _output_column, _vocab_key, _max_vocab_size, _delimiter);
}

void StringIDLookup::load(ar::BinaryInputArchive& archive) {
  archive(_input_column,
          _output_column, _vocab_key, _max_vocab_size, _delimiter);
}

}  // namespace velmora::data

// cereal stores this name when it writes the object through a Transformation pointer and finds the
// type by it on loading, so changing the string makes existing archives unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::StringIDLookup,
                               "velmora::data::StringIDLookup")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::StringIDLookup)

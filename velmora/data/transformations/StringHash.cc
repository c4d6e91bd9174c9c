/*
 * Hashes strings into token ids, one per row or, with a delimiter, one per item of a delimited
 * row. The private settings decide everything: the seed feeds the hash and the optional range
 * folds it and becomes the output dimension. Both apply and buildExplanationMap go through token,
 * so an explanation lands on the same id the column holds. Settings travel in a keyed archive or
 * in a positional binary record.
 */
#include <velmora/data/transformations/StringHash.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>
#include <velmora/data/transformations/SettingChecks.h>
#include <velmora/dataset/CsvParser.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <vector>

namespace velmora::data {

StringHash::StringHash(std::string input_column, std::string output_column,
                       std::optional<uint32_t> output_range,
                       std::optional<char> delimiter, uint32_t seed)
    : _input_column(std::move(input_column)),
      _output_column(std::move(output_column)),
      _output_range(output_range),
      _delimiter(delimiter),
      _seed(seed) {}

StringHash::StringHash(const ar::Archive& archive)
    : _input_column(archive.getAs<std::string>("input_column")),
      _output_column(archive.getAs<std::string>("output_column")),
      _output_range(archiveOptU32(archive, "output_range")),
      _delimiter(archive.getOpt<char>("delimiter")),
      _seed(archiveU32(archive, "seed")) {}

// Depends only on the text, seed and range, so equal strings get equal ids in each row and each
// run with the same settings. Different strings may share an id.
uint32_t StringHash::token(const std::string& text) const {
  uint32_t hash = hashing::MurmurHash(
      text.data(), static_cast<uint32_t>(text.size()), _seed);
  // A remainder by zero is undefined, hence the second test. With a range of 10 a hash of 23
  // becomes 3; without a range the full 32-bit hash is the id.
  if (_output_range && *_output_range != 0) {
    hash %= *_output_range;
  }
  return hash;
}

ColumnMap StringHash::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_input_column);
  const size_t n = input->numRows();
  std::optional<size_t> dim;
  if (_output_range) {
    dim = *_output_range;
  }

  if (!_delimiter) {
    // Each iteration writes only its own element, so the rows can be split among threads without
    // locking. A single row skips the parallel region.
    std::vector<uint32_t> tokens(n, 0);
#pragma omp parallel for schedule(static) if (n > 1)
    for (size_t i = 0; i < n; i++) {
      tokens[i] = token(input->value(i));
    }
    columns.setColumn(_output_column, TokenColumn::make(std::move(tokens), dim));
    return columns;
  }

  std::vector<std::vector<uint32_t>> rows(n);
  forEachRow(n, [&](size_t i) {
    // Splitting follows the CSV parser's rules rather than a bare search for the delimiter. The
    // explanation code calls the same parser, so both see the same items.
    auto items = dataset::csv::parseLine(input->value(i), *_delimiter);
    rows[i].reserve(items.size());
    for (const auto& item : items) {
      rows[i].push_back(token(item));
    }
  });
  columns.setColumn(_output_column,
                    TokenArrayColumn::make(std::move(rows), dim));
  return columns;
}

void StringHash::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input_column);
  std::optional<size_t> dim;
  if (_output_range) {
    dim = *_output_range;
  }
  trace.write(*this, _output_column, dim);
}

void StringHash::buildExplanationMap(const ColumnMap& input, State& /*state*/,
                                     ExplanationMap& explanations) const {
  // Reads row 0 only, so the input must not be empty.
  const std::string& value =
      input.getValueColumn<std::string>(_input_column)->value(0);
  const std::string origin = explanations.explainKey(_input_column, value);
  if (!_delimiter) {
    explanations.store(_output_column, token(value),
                       "item " + quotedText(value) + " from " + origin);
    return;
  }
  for (const auto& item : dataset::csv::parseLine(value, *_delimiter)) {
    explanations.store(_output_column, token(item),
                       "item " + quotedText(item) + " from " + origin);
  }
}

ar::ConstArchivePtr StringHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("string_hash"));
  map->set("input_column", ar::value(_input_column));
  map->set("output_column", ar::value(_output_column));
  // Unset options leave no key, and the constructor reads a missing key as unset. Numbers are
  // widened to 64 bits here and read back as 32-bit values.
  if (_output_range) {
    map->set("output_range", ar::value<uint64_t>(*_output_range));
  }
  if (_delimiter) {
    map->set("delimiter", ar::value(*_delimiter));
  }
  map->set("seed", ar::value<uint64_t>(_seed));
  return map;
}

void StringHash::save(ar::BinaryOutputArchive& archive) const {
  // No names are stored, so load must list the same fields in the same order.
  archive(_input_column,
          _output_column, _output_range, _delimiter, _seed);
}

void StringHash::load(ar::BinaryInputArchive& archive) {
  archive(_input_column,
          _output_column, _output_range, _delimiter, _seed);
}

}  // namespace velmora::data

// The string is what binary records store to find this class again through a Transformation
// pointer, so it has to outlast any renaming of the class.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::StringHash,
                               "velmora::data::StringHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::StringHash)

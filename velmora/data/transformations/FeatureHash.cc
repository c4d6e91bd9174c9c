/*
 * Hashes the token and decimal columns of a row into indices below one shared range, with a value
 * beside each index. apply resolves the inputs first and then builds the rows in parallel, while
 * buildExplanationMap walks the same columns to attach texts to the same indices. Both go through
 * hashedColumn and index, so a change to the salt or the hash reaches output and explanations
 * together. The object holds configuration alone, and both saved forms consist of its range and
 * column names.
 */
#include <velmora/data/transformations/FeatureHash.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/hashing/HashUtils.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/QuotedText.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <map>
#include <stdexcept>

namespace velmora::data {

namespace {

// Enters each index but is in neither saved form, so with another seed a reloaded transformation
// would produce different indices than before.
constexpr uint32_t kColumnSaltSeed = 932042;

uint32_t columnSalt(const std::string& name) {
  return hashing::MurmurHash(name.data(), static_cast<uint32_t>(name.size()),
                             kColumnSaltSeed);
}

// An input column seen through its row interface: tokens, or decimals whose
// positions are hashed.
struct HashedColumn {
  // hashedColumn sets exactly one of the two pointers; the loops test tokens and otherwise use
  // decimals unchecked.
  ArrayColumnBasePtr<uint32_t> tokens;
  ArrayColumnBasePtr<float> decimals;
  uint32_t salt;
};

HashedColumn hashedColumn(const ColumnMap& columns, const std::string& name) {
  auto column = columns.getColumn(name);
  HashedColumn hashed{std::dynamic_pointer_cast<ArrayColumnBase<uint32_t>>(column),
                      nullptr, columnSalt(name)};
  if (!hashed.tokens) {
    hashed.decimals = std::dynamic_pointer_cast<ArrayColumnBase<float>>(column);
    if (!hashed.decimals) {
      throw std::invalid_argument(
          "Column " + quotedText(name) +
          " does not have a data type that can be feature hashed.");
    }
  }
  return hashed;
}

}  // namespace

FeatureHash::FeatureHash(std::vector<std::string> input_columns,
                         std::string output_indices_column,
                         std::string output_values_column, uint64_t hash_range)
    : _input_columns(std::move(input_columns)),
      _output_indices_column(std::move(output_indices_column)),
      _output_values_column(std::move(output_values_column)),
      _hash_range(hash_range) {
  // index takes a remainder by this value, which is undefined for zero.
  checkPositive(_hash_range, "hash_range");
}

FeatureHash::FeatureHash(const ar::Archive& archive)
    : FeatureHash(archive.getAs<std::vector<std::string>>("input_columns"),
                  archive.getAs<std::string>("output_indices_column"),
                  archive.getAs<std::string>("output_values_column"),
                  archive.getAs<uint64_t>("hash_range")) {}

// The remainder keeps the result below hash_range, the dim that apply declares for the index
// column. Different inputs may share an index.
uint32_t FeatureHash::index(uint32_t number, uint32_t salt) const {
  return static_cast<uint32_t>(hashing::combineHashes(number, salt) %
                               _hash_range);
}

ColumnMap FeatureHash::apply(ColumnMap columns, State& /*state*/) const {
  // Every column's kind is settled before any row is hashed, so a column
  // that cannot be hashed fails the call without output.
  std::vector<HashedColumn> inputs;
  inputs.reserve(_input_columns.size());
  for (const auto& name : _input_columns) {
    inputs.push_back(hashedColumn(columns, name));
  }

  const size_t n = columns.numRows();
  std::vector<std::vector<uint32_t>> indices(n);
  std::vector<std::vector<float>> values(n);
#pragma omp parallel for schedule(static) if (n > 1)
  for (size_t r = 0; r < n; r++) {
    // A first pass over the inputs counts the row's entries, so that the two vectors are allocated
    // once.
    size_t size = 0;
    for (const auto& input : inputs) {
      size += input.tokens ? input.tokens->row(r).size()
                           : input.decimals->row(r).size();
    }
    auto& row_indices = indices[r];
    auto& row_values = values[r];
    row_indices.reserve(size);
    row_values.reserve(size);
    for (const auto& input : inputs) {
      if (input.tokens) {
        for (uint32_t token : input.tokens->row(r)) {
          row_indices.push_back(index(token, input.salt));
          // A token that occurs twice in a row yields two entries with the same index and value 1;
          // nothing is merged here.
          row_values.push_back(1.0f);
        }
      } else {
        // Positions restart at 0 for each column and row. Decimals {0.5, 0, 2} are stored under
        // the hashes of positions 0, 1 and 2, the zero included.
        uint32_t position = 0;
        for (float value : input.decimals->row(r)) {
          row_indices.push_back(index(position++, input.salt));
          row_values.push_back(value);
        }
      }
    }
  }

  columns.setColumn(_output_indices_column,
                    TokenArrayColumn::make(std::move(indices), _hash_range));
  columns.setColumn(_output_values_column,
                    DecimalArrayColumn::make(std::move(values), std::nullopt));
  return columns;
}

void FeatureHash::traceColumns(ColumnTrace& trace) const {
  for (const auto& name : _input_columns) {
    trace.read(*this, name);
  }
  trace.write(*this, _output_indices_column, _hash_range);
  trace.write(*this, _output_values_column, std::nullopt);
}

void FeatureHash::buildExplanationMap(const ColumnMap& input,
                                      State& /*state*/,
                                      ExplanationMap& explanations) const {
  // Collects texts until all columns are read, because a later column may hit an index already
  // present. If two tokens explained as "a" and "b" share index 12, feature 12 gets "a b".
  std::map<uint32_t, std::string> texts;
  auto add = [&](uint32_t feature, const std::string& text) {
    auto [it, inserted] = texts.emplace(feature, text);
    if (!inserted) {
      it->second += " " + text;
    }
  };
  for (const auto& name : _input_columns) {
    HashedColumn column = hashedColumn(input, name);
    for (size_t r = 0; r < input.numRows(); r++) {
      if (column.tokens) {
        for (uint32_t token : column.tokens->row(r)) {
          add(index(token, column.salt), explanations.explain(name, token));
        }
      } else {
        uint32_t size = static_cast<uint32_t>(column.decimals->row(r).size());
        // Must number positions as apply does, or texts would be stored under indices that the
        // output does not contain.
        for (uint32_t position = 0; position < size; position++) {
          add(index(position, column.salt),
              explanations.explain(name, position));
        }
      }
    }
  }
  for (auto& [feature, text] : texts) {
    explanations.store(_output_indices_column, feature, std::move(text));
  }
}

ar::ConstArchivePtr FeatureHash::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>("feature_hash"));
  map->set("input_columns", ar::value(_input_columns));
  map->set("output_indices_column", ar::value(_output_indices_column));
  map->set("output_values_column", ar::value(_output_values_column));
  map->set("hash_range", ar::value(_hash_range));
  return map;
}

void FeatureHash::save(ar::BinaryOutputArchive& archive) const {
  archive(_hash_range,
          _input_columns, _output_indices_column, _output_values_column);
}

void FeatureHash::load(ar::BinaryInputArchive& archive) {
  archive(_hash_range,
          _input_columns, _output_indices_column, _output_values_column);
  // Loading fills a default-constructed object and bypasses the checking constructor, so the range
  // is checked again here.
  checkPositive(_hash_range, "hash_range");
}

}  // namespace velmora::data

// The name is written with polymorphic pointers, so changing it would stop existing binary
// archives from loading.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::FeatureHash,
                               "velmora::data::FeatureHash")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::FeatureHash)

/*
 * Encodes the position of a token in its row into its id, in two ways: by hashing token and
 * position together into a fixed range, or by shifting the token into a block of ids that belongs
 * to its position. Both go through encodeRows, which yields exactly one id per token in the same
 * order. The explanations rely on this when they pair output with input by index. Neither
 * transformation uses the state beyond passing it on.
 */
#include <velmora/data/transformations/PositionEncoding.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>
#include <velmora/hashing/HashUtils.h>

#include <algorithm>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <vector>

namespace velmora::data {

namespace {

// The range is the divisor of a modulo, so zero must be refused wherever a range enters: in the
// constructor and after a binary load.
void checkHashRange(uint64_t hash_range) {
  if (hash_range == 0) {
    throw std::invalid_argument(
        "HashPositionTransform: hash_range must be at least 1.");
  }
}

// Row r of the output holds encode(token, position) for each token of input
// row r.
template <typename Encode>
std::vector<std::vector<uint32_t>> encodeRows(
    const ArrayColumnBase<uint32_t>& input, Encode encode) {
  // Sized up front, so the loop body fills only the entry of its own row and the outer vector
  // never grows while rows are processed.
  std::vector<std::vector<uint32_t>> rows(input.numRows());
  forEachRow(rows.size(), [&](size_t r) {
    auto tokens = input.row(r);
    std::vector<uint32_t>& out = rows[r];
    out.reserve(tokens.size());
    // Positions start again at 0 in each row, so equal rows get equal ids wherever they stand in
    // the batch.
    uint32_t position = 0;
    for (uint32_t token : tokens) {
      out.push_back(encode(token, position++));
    }
  });
  return rows;
}

// Explains output id i of row 0 by input id i, at position i.
void explainPositions(const ColumnMap& input, const ColumnMap& output,
                      const std::string& input_column,
                      const std::string& output_column,
                      ExplanationMap& explanations) {
  // Only the first row is explained, so the input is expected to hold the single row of interest.
  auto tokens = input.getArrayColumn<uint32_t>(input_column)->row(0);
  auto ids = output.getArrayColumn<uint32_t>(output_column)->row(0);
  for (size_t i = 0; i < ids.size(); i++) {
    explanations.store(output_column, ids.at(i),
                       explanations.explain(input_column, tokens.at(i)) +
                           " at position " + std::to_string(i));
  }
}

}  // namespace

// ---- HashPositionTransform ----

HashPositionTransform::HashPositionTransform(std::string input_column,
                                             std::string output_column,
                                             uint64_t hash_range)
    : _input(std::move(input_column)),
      _output(std::move(output_column)),
      _hashRange(hash_range) {
  checkHashRange(_hashRange);
}

// Delegates to the main constructor so that an archived range is checked as well. The range is
// stored under the key "dim".
HashPositionTransform::HashPositionTransform(const ar::Archive& archive)
    : HashPositionTransform(archive.getAs<std::string>("input_column"),
                            archive.getAs<std::string>("output_column"),
                            archive.getAs<uint64_t>("dim")) {}

ColumnMap HashPositionTransform::apply(ColumnMap columns,
                                       State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_input);
  // A range past 32 bits leaves the 32-bit hash as it is.
  const uint64_t range = _hashRange;
  // The modulo folds the hash into the range: with a range of 1000, a hash of 12345 gives id 345.
  // Different pairs of token and position can therefore share an id.
  auto rows = encodeRows(*input, [range](uint32_t token, uint32_t position) {
    return static_cast<uint32_t>(hashing::combineHashes(position, token) %
                                 range);
  });
  columns.setColumn(_output,
                    ArrayColumn<uint32_t>::make(std::move(rows), _hashRange));
  return columns;
}

void HashPositionTransform::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  trace.write(*this, _output, _hashRange);
}

void HashPositionTransform::buildExplanationMap(
    const ColumnMap& input, State& state, ExplanationMap& explanations) const {
  // The step is applied again to get the output ids. It works on a copy, so the caller's table
  // does not gain the output column.
  explainPositions(input, apply(input, state), _input, _output, explanations);
}

ar::ConstArchivePtr HashPositionTransform::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("hashed_position")));
  map->set("input_column", ar::value(_input));
  map->set("output_column", ar::value(_output));
  map->set("dim", ar::value(_hashRange));
  return map;
}

template <class Archive>
void HashPositionTransform::serialize(Archive& archive) {
  // One function serves saving and loading, so the field order is the binary format.
  archive(_input, _output, _hashRange);
  // Loading fills the fields directly, without the checking constructor.
  if constexpr (ar::kIsInputArchive<Archive>) {
    checkHashRange(_hashRange);
  }
}

// ---- OffsetPositionTransform ----

OffsetPositionTransform::OffsetPositionTransform(const ar::Archive& archive)
    : _input(archive.getAs<std::string>("input_column")),
      _output(archive.getAs<std::string>("output_column")),
      _maxTokens(archive.getAs<uint64_t>("max_tokens")) {}

// The id is token + position * dim, with positions past the last slot sharing that slot. For a
// dimension of 100 and 4 max tokens, token 7 becomes 207 at position 2 and 307 at position 3, and
// also 307 at position 6. The output dimension is 400.
ColumnMap OffsetPositionTransform::apply(ColumnMap columns,
                                         State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_input);
  // The dimension is the distance between the blocks of two positions, so without it no offset can
  // be computed.
  if (!input->dim()) {
    throw std::invalid_argument(
        "OffsetPositionTransform: input column must have a dimension.");
  }
  const size_t input_dim = *input->dim();
  // The product is taken in 128 bits because it could wrap in 64 and slip past the limit. Exactly
  // 2^32 is allowed, as the largest id is then 2^32 - 1: 65536 times 65536 passes, 65536 times
  // 65537 does not.
  if (static_cast<unsigned __int128>(input_dim) * _maxTokens >
      (static_cast<unsigned __int128>(1) << 32)) {
    throw std::invalid_argument(
        "OffsetPositionTransform: input dimension " +
        std::to_string(input_dim) + " times max_tokens " +
        std::to_string(_maxTokens) +
        " exceeds 2^32, so ids of different positions would collide.");
  }
  const uint32_t dim = static_cast<uint32_t>(input_dim);
  const uint64_t output_dim = static_cast<uint64_t>(dim) * _maxTokens;
  const uint32_t last_slot = static_cast<uint32_t>(_maxTokens) - 1;
  auto rows = encodeRows(*input, [=](uint32_t token, uint32_t position) {
    // Blocks of different positions stay apart only while each token is below the input dimension.
    return token + std::min(position, last_slot) * dim;
  });
  columns.setColumn(_output,
                    ArrayColumn<uint32_t>::make(std::move(rows), output_dim));
  return columns;
}

// Unlike apply, this does not throw when the input dimension is unknown: the output dimension is
// then left unknown too.
void OffsetPositionTransform::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _input);
  std::optional<size_t> dim;
  // Unknown past 2^32, which apply refuses, rather than wrapped to some
  // other dimension.
  if (auto input_dim = trace.dim(_input)) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(*input_dim) * _maxTokens;
    if (product <= (static_cast<unsigned __int128>(1) << 32)) {
      dim = static_cast<size_t>(product);
    }
  }
  trace.write(*this, _output, dim);
}

void OffsetPositionTransform::buildExplanationMap(
    const ColumnMap& input, State& state, ExplanationMap& explanations) const {
  explainPositions(input, apply(input, state), _input, _output, explanations);
}

ar::ConstArchivePtr OffsetPositionTransform::toArchive() const {
  auto map = ar::Map::make();
  // The type string and the keys are the stored format; the archive constructor reads the same
  // keys.
  map->set("type", ar::value(std::string("encode_position")));
  map->set("input_column", ar::value(_input));
  map->set("output_column", ar::value(_output));
  map->set("max_tokens", ar::value(_maxTokens));
  return map;
}

template <class Archive>
void OffsetPositionTransform::serialize(Archive& archive) {
  archive(_input, _output, _maxTokens);
}

}  // namespace velmora::data

// save and load do not mention the base class, so cereal has to be told the relation explicitly to
// restore these steps through a base pointer.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::HashPositionTransform,
                               "velmora::data::HashPositionTransform")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::HashPositionTransform)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::OffsetPositionTransform,
                               "velmora::data::OffsetPositionTransform")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::OffsetPositionTransform)

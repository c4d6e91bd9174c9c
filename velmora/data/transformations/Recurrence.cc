/*
 * Turns each pair of source and target sequences into one row per decoding step and packs position
 * and token into a single label. apply first sizes the output, then fills prefixes and labels in
 * parallel, and finally repeats the input rows to match. The bound in checkLabelSpace, the labels
 * and dimension in apply, the dimension in traceColumns and the test in isEOS rest on the same
 * block width, _vocabSize + 1, so they have to change together.
 */
#include <velmora/data/transformations/Recurrence.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/RowLoop.h>

#include <algorithm>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <stdexcept>
#include <vector>

namespace velmora::data {

namespace {

using u128 = unsigned __int128;

// The product is formed in 128 bits because 64-bit arithmetic could wrap and let oversized
// settings pass. Exactly 2^32 is accepted: the largest label is then 2^32 - 1, which still fits
// uint32_t.
void checkLabelSpace(uint64_t vocab_size, uint64_t max_seq_len) {
  if (static_cast<u128>(max_seq_len) * (static_cast<u128>(vocab_size) + 1) >
      (static_cast<u128>(1) << 32)) {
    throw std::invalid_argument(
        "Recurrence: max_seq_len " + std::to_string(max_seq_len) +
        " times target_vocab_size + 1 (" + std::to_string(vocab_size) +
        " + 1) exceeds 2^32, so labels of different positions would "
        "collide.");
  }
}

}  // namespace

Recurrence::Recurrence(std::string source_input_column,
                       std::string target_input_column,
                       std::string source_output_column,
                       std::string target_output_column,
                       uint64_t target_vocab_size, uint64_t max_seq_len)
    : _sourceInput(std::move(source_input_column)),
      _targetInput(std::move(target_input_column)),
      _sourceOutput(std::move(source_output_column)),
      _targetOutput(std::move(target_output_column)),
      _vocabSize(target_vocab_size),
      _maxSeqLen(max_seq_len) {
  checkLabelSpace(_vocabSize, _maxSeqLen);
}

Recurrence::Recurrence(const ar::Archive& archive)
    : Recurrence(archive.getAs<std::string>("source_input_column"),
                 archive.getAs<std::string>("target_input_column"),
                 archive.getAs<std::string>("source_output_column"),
                 archive.getAs<std::string>("target_output_column"),
                 archive.getAs<uint64_t>("target_vocab_size"),
                 archive.getAs<uint64_t>("max_seq_len")) {}

ColumnMap Recurrence::apply(ColumnMap columns, State& /*state*/) const {
  auto source = columns.getArrayColumn<uint32_t>(_sourceInput);
  auto target = columns.getArrayColumn<uint32_t>(_targetInput);
  if (!target->dim()) {
    throw std::invalid_argument(
        "Recurrence: Expected target column to have a dimension.");
  }
  // A larger dimension would admit token ids that equal the end mark or reach into the labels of
  // the next position.
  if (*target->dim() != _vocabSize) {
    throw std::invalid_argument("Recurrence: Expected target vocab size " +
                                std::to_string(_vocabSize) +
                                " but received target column with dimension " +
                                std::to_string(*target->dim()));
  }

  size_t num_rows = source->numRows();
  // Running totals: row i owns output rows offsets[i] up to, but not including, offsets[i + 1].
  // Threads can therefore fill different rows without writing to the same element.
  std::vector<size_t> offsets(num_rows + 1, 0);
  for (size_t i = 0; i < num_rows; i++) {
    // The extra step carries the end label. With _maxSeqLen 4, two tokens give 3 steps and an
    // empty row gives 1; six tokens are cut to 4 steps and get no end label.
    size_t steps = std::min<uint64_t>(_maxSeqLen, source->row(i).size() + 1);
    offsets[i + 1] = offsets[i] + steps;
  }
  size_t total = offsets[num_rows];

  // Within the label space, which the constructor bounds to 32 bits.
  const uint64_t block = _vocabSize + 1;
  std::vector<std::vector<uint32_t>> prefixes(total);
  std::vector<uint32_t> labels(total);
  forEachRow(num_rows, [&](size_t i) {
    auto s = source->row(i);
    auto t = target->row(i);
    // Steps are counted from the source but labels are read from the target, so a shorter target
    // would yield end labels too early.
    if (s.size() != t.size()) {
      throw std::invalid_argument(
          "Recurrence error: source is not the same size as target (" +
          std::to_string(s.size()) + " vs. " + std::to_string(t.size()) +
          ") in row " + std::to_string(i) + ".");
    }
    size_t steps = offsets[i + 1] - offsets[i];
    for (size_t k = 0; k < steps; k++) {
      prefixes[offsets[i] + k].assign(s.begin(), s.begin() + k);
      // With _vocabSize 5 the block is 6: source [7, 8] and target [2, 4] give prefixes [], [7],
      // [7, 8] and labels 0 + 2 = 2, 6 + 4 = 10 and 12 + 5 = 17, the last being the end label.
      uint64_t token = k < t.size() ? t.begin()[k] : _vocabSize;
      labels[offsets[i] + k] = static_cast<uint32_t>(k * block + token);
    }
  });

  std::vector<size_t> repeats(total);
  forEachRow(num_rows, [&](size_t i) {
    std::fill(repeats.begin() + offsets[i], repeats.begin() + offsets[i + 1],
              i);
  });
  // Has to come before the outputs are set: they already have one entry per step, while the
  // existing columns still have one per input row.
  columns = columns.permuteRows(repeats);

  columns.setColumn(_sourceOutput, ArrayColumn<uint32_t>::make(
                                       std::move(prefixes), source->dim()));
  columns.setColumn(_targetOutput, ValueColumn<uint32_t>::make(
                                       std::move(labels), _maxSeqLen * block));
  return columns;
}

void Recurrence::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _sourceInput);
  trace.read(*this, _targetInput, _vocabSize);
  auto source_dim = trace.dim(_sourceInput);
  trace.write(*this, _sourceOutput, source_dim);
  trace.write(*this, _targetOutput, _maxSeqLen * (_vocabSize + 1));
}

// The modulus removes the position. With _vocabSize 5, labels 5, 11 and 17 are the ends of
// positions 0, 1 and 2.
bool Recurrence::isEOS(uint32_t id) const {
  // Wide, so that the largest vocabulary cannot wrap the modulus to 0.
  return id % (static_cast<u128>(_vocabSize) + 1) == _vocabSize;
}

ar::ConstArchivePtr Recurrence::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("recurrence")));
  map->set("source_input_column", ar::value(_sourceInput));
  map->set("target_input_column", ar::value(_targetInput));
  map->set("source_output_column", ar::value(_sourceOutput));
  map->set("target_output_column", ar::value(_targetOutput));
  map->set("target_vocab_size", ar::value(_vocabSize));
  map->set("max_seq_len", ar::value(_maxSeqLen));
  return map;
}

template <class Archive>
void Recurrence::serialize(Archive& archive) {
  archive(_sourceInput, _targetInput, _sourceOutput, _targetOutput, _vocabSize,
          _maxSeqLen);
  // Loading fills a default-constructed object and so bypasses the public constructor's check; it
  // is repeated here once the fields have been read.
  if constexpr (ar::kIsInputArchive<Archive>) {
    checkLabelSpace(_vocabSize, _maxSeqLen);
  }
}

// Owners in other files save through these; without them clang emits none.
template void Recurrence::serialize(ar::BinaryOutputArchive&);
template void Recurrence::serialize(ar::BinaryInputArchive&);
template void Recurrence::serialize(ar::PortableBinaryOutputArchive&);
template void Recurrence::serialize(ar::PortableBinaryInputArchive&);

}  // namespace velmora::data

// The name is written into polymorphic archives and looked up on loading, so changing it makes
// saved files unreadable.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::Recurrence,
                               "velmora::data::Recurrence")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::Recurrence)

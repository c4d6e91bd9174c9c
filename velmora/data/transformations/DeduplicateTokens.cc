/*
 * Collapses repeated ids within a row and sums their weights, or counts them when there is no
 * weight column. For each row, apply builds a Merger over two output vectors, feeds it one id and
 * weight at a time, then moves the vectors into the result. Ids 5, 3, 5 with weights 1, 2, 0.5
 * give ids 5, 3 and weights 1.5, 2.
 */
#include <velmora/data/transformations/DeduplicateTokens.h>

#include <velmora/data/transformations/RowLoop.h>

#include <unordered_map>
#include <vector>

namespace velmora::data {

namespace {

// Rows up to this length find repeats by scanning the ids seen so far,
// which beats a hash table on short rows.
constexpr size_t kScanLimit = 32;

// Adds weight to id's slot in (ids, weights), first-seen order.
class Merger {
 public:
  // The caller owns both vectors, which must start empty and outlive the merger. The length is the
  // row's size before merging and picks the lookup method for the whole row.
  Merger(std::vector<uint32_t>& ids, std::vector<float>& weights, size_t length)
      : _ids(ids), _weights(weights), _scan(length <= kScanLimit) {
    if (!_scan) {
      _slots.reserve(length);
    }
  }

  void add(uint32_t id, float weight) {
    // One past the end means not seen yet; both lookups give this value for a new id.
    size_t slot = _ids.size();
    if (_scan) {
      for (size_t k = 0; k < _ids.size(); k++) {
        if (_ids[k] == id) {
          slot = k;
          break;
        }
      }
    } else {
      // try_emplace returns the slot of a known id and otherwise records the next free one, so a
      // single lookup does both.
      slot = _slots.try_emplace(id, _ids.size()).first->second;
    }
    // Both vectors grow together, which keeps an id and its sum at the same index.
    if (slot == _ids.size()) {
      _ids.push_back(id);
      _weights.push_back(0.0f);
    }
    _weights[slot] += weight;
  }

 private:
  std::vector<uint32_t>& _ids;
  std::vector<float>& _weights;
  bool _scan;
  std::unordered_map<uint32_t, size_t> _slots;
};

}  // namespace

DeduplicateTokens::DeduplicateTokens(const ar::Archive& archive)
    : _inputIndices(archive.getAs<std::string>("input_indices_column")),
      _inputValues(archive.getOpt<std::string>("input_values_column")),
      _outputIndices(archive.getAs<std::string>("output_indices_column")),
      _outputValues(archive.getAs<std::string>("output_values_column")) {}

ColumnMap DeduplicateTokens::apply(ColumnMap columns, State& /*state*/) const {
  auto indices = columns.getArrayColumn<uint32_t>(_inputIndices);
  ArrayColumnBasePtr<float> values;
  if (_inputValues) {
    values = columns.getArrayColumn<float>(*_inputValues);
  }

  size_t n = indices->numRows();
  std::vector<std::vector<uint32_t>> id_rows(n);
  std::vector<std::vector<float>> weight_rows(n);
  forEachRow(n, [&](size_t r) {
    auto ids = indices->row(r);
    std::vector<uint32_t> out_ids;
    std::vector<float> out_weights;
    out_ids.reserve(ids.size());
    out_weights.reserve(ids.size());
    Merger merger(out_ids, out_weights, ids.size());
    if (values) {
      auto weights = values->row(r);
      // Walks the ids, so the weight row must be at least as long; further weights are not read.
      for (size_t k = 0; k < ids.size(); k++) {
        merger.add(ids.begin()[k], weights.at(k));
      }
    } else {
      for (uint32_t id : ids) {
        merger.add(id, 1.0f);
      }
    }
    id_rows[r] = std::move(out_ids);
    weight_rows[r] = std::move(out_weights);
  });

  // Merging adds no new ids, so the input's dimension still holds.
  columns.setColumn(_outputIndices, ArrayColumn<uint32_t>::make(
                                        std::move(id_rows), indices->dim()));
  columns.setColumn(_outputValues, ArrayColumn<float>::make(
                                       std::move(weight_rows), std::nullopt));
  return columns;
}

void DeduplicateTokens::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _inputIndices);
  if (_inputValues) {
    trace.read(*this, *_inputValues);
  }
  // Known if an earlier step wrote the column with a fixed dimension; a chain input yields none.
  auto dim = trace.dim(_inputIndices);
  trace.write(*this, _outputIndices, dim);
  trace.write(*this, _outputValues, std::nullopt);
}

ar::ConstArchivePtr DeduplicateTokens::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("dedup_tokens")));
  map->set("input_indices_column", ar::value(_inputIndices));
  if (_inputValues) {
    map->set("input_values_column", ar::value(*_inputValues));
  }
  map->set("output_indices_column", ar::value(_outputIndices));
  map->set("output_values_column", ar::value(_outputValues));
  return map;
}

}  // namespace velmora::data

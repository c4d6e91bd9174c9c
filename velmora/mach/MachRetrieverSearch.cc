// Search, rank and bucket prediction: one forward pass over the query table,
// then every output row on its own.

#include <velmora/mach/MachRetriever.h>

#include <velmora/automl/ovex/MachModelOps.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::mach {

using automl::ovex::mach::forEachRow;

namespace {

// score(row vector, i) for every query row, each in its own slot.
template <typename Score>
std::vector<IdScores> scoreRows(size_t rows, const tovel::Tensor& output,
                                Score&& score) {
  std::vector<IdScores> results(rows);
  forEachRow(rows, /* serial_small= */ true, [&](size_t i) {
    results[i] = score(output.getVector(i), i);
  });
  return results;
}

}  // namespace

tovel::TensorPtr MachRetriever::forward(data::ColumnMap& queries,
                                        data::State& state,
                                        bool sparse_inference) const {
  queries = _text_transform->apply(std::move(queries), state);
  // A lone row gets a twin: a one-row product sums in another order than
  // the batched one, and a row must score alike alone and inside a table.
  auto inputs = data::toTensors(
      queries.numRows() == 1 ? queries.permute({0, 0}) : queries,
      _tovel_input_columns);
  return _model->forward(inputs, sparse_inference).at(0);
}

std::vector<IdScores> MachRetriever::search(data::ColumnMap queries,
                                            uint32_t top_k,
                                            bool sparse_inference) {
  if (queries.numRows() == 0) {
    return {};
  }
  auto output = forward(queries, *_state, sparse_inference);
  const auto& mach_index = *index();
  return scoreRows(queries.numRows(), *output,
                   [&](const TovelVector& row, size_t) {
                     return mach_index.decode(row, top_k, _n_buckets_to_eval);
                   });
}

std::vector<IdScores> MachRetriever::rank(
    data::ColumnMap queries,
    const std::vector<std::unordered_set<uint32_t>>& candidates,
    std::optional<uint32_t> top_k, bool sparse_inference) {
  if (candidates.size() != static_cast<uint32_t>(queries.numRows())) {
    throw std::invalid_argument(
        "Number of queries must match number of candidate sets.");
  }
  if (queries.numRows() == 0) {
    return {};
  }
  auto output = forward(queries, *_state, sparse_inference);
  const auto& mach_index = *index();
  return scoreRows(queries.numRows(), *output,
                   [&](const TovelVector& row, size_t i) {
                     return mach_index.scoreEntities(row, candidates[i], top_k);
                   });
}

std::vector<std::vector<uint32_t>> MachRetriever::predictBuckets(
    const data::ColumnMap& queries, bool sparse_inference,
    std::optional<uint32_t> k, bool force_non_empty) const {
  data::ColumnMap copy = queries;
  data::State fresh;
  auto output = forward(copy, fresh, sparse_inference);
  const auto& mach_index = *index();
  uint32_t top = k.value_or(mach_index.numHashes());

  std::vector<std::vector<uint32_t>> buckets(copy.numRows());
  forEachRow(buckets.size(), /* serial_small= */ false, [&](size_t i) {
    const auto& row = output->getVector(i);
    std::vector<std::pair<float, uint32_t>> pairs;
    if (force_non_empty) {
      pairs = mach_index.topKNonEmptyBuckets(row, top);
    } else {
      auto queue = row.topKNeurons(top);
      while (!queue.empty()) {
        pairs.push_back(queue.top());
        queue.pop();
      }
    }
    // By activation, then bucket id, highest first.
    std::sort(pairs.begin(), pairs.end(), std::greater<>());
    buckets[i].reserve(pairs.size());
    for (const auto& pair : pairs) {
      buckets[i].push_back(pair.second);
    }
  });
  return buckets;
}

}  // namespace velmora::mach

// Search, rank and bucket prediction: forward passes over the query table,
// then every output row on its own.

#include <velmora/mach/MachRetriever.h>

#include <velmora/automl/ovex/MachModelOps.h>

#include <algorithm>
#include <stdexcept>

namespace velmora::mach {

using automl::ovex::mach::forEachRow;

// Takes the table by value so that search and rank can move theirs in, while predictBuckets passes
// a const table and pays for a copy. Just the two feature columns go on to the network; the text
// is dropped here.
data::ColumnMap MachRetriever::featurize(data::ColumnMap queries,
                                         data::State& state) const {
  queries = _text_transform->apply(std::move(queries), state);
  return queries.selectColumns({kInputIndices, kInputValues});
}

// Returns the first output tensor of the pass. For a lone row that tensor has two rows, so callers
// must go by their own row count and not by the tensor's.
tovel::TensorPtr MachRetriever::forwardRows(const data::ColumnMap& inputs,
                                            const std::vector<size_t>& rows,
                                            bool sparse_inference) const {
  // A lone row gets a twin: a one-row pass may take another path than a
  // batch, and a row must score alike alone and inside a table.
  auto batch = rows.size() == 1 ? inputs.permute({rows[0], rows[0]})
                                : inputs.permute(rows);
  return _model
      ->forward(data::toTensors(batch, _tovel_input_columns), sparse_inference)
      .at(0);
}

// Cuts the table into passes of at most kRowsPerPass rows, so that one pass's output is held at a
// time. `use` gets the row's index in the whole table, not in the pass. Its callers write only
// slot i of a vector sized beforehand, so rows do not touch each other's results.
void MachRetriever::forEachOutputRow(
    const data::ColumnMap& inputs, bool sparse_inference,
    const std::function<void(const TovelVector&, size_t)>& use) const {
  std::vector<size_t> rows;
  for (size_t first = 0; first < inputs.numRows(); first += kRowsPerPass) {
    // The last pass takes what is left: kRowsPerPass + 1 rows make one full pass and one of a
    // single row, which forwardRows then doubles.
    const size_t count = std::min(kRowsPerPass, inputs.numRows() - first);
    rows.resize(count);
    for (size_t i = 0; i < count; i++) {
      rows[i] = first + i;
    }
    auto output = forwardRows(inputs, rows, sparse_inference);
    // Runs over count, not the tensor's rows, so the twin of a lone row is never handed to `use`.
    forEachRow(count, /* serial_small= */ true,
               [&](size_t i) { use(output->getVector(i), first + i); });
  }
}

std::vector<IdScores> MachRetriever::search(data::ColumnMap queries,
                                            uint32_t top_k,
                                            bool sparse_inference) {
  // An empty table returns before the featurizing and the forward pass.
  if (queries.numRows() == 0) {
    return {};
  }
  auto inputs = featurize(std::move(queries), *_state);
  const auto& mach_index = *index();
  std::vector<IdScores> results(inputs.numRows());
  forEachOutputRow(
      inputs, sparse_inference, [&](const TovelVector& row, size_t i) {
        // Decoding is bounded twice: by the buckets looked at and by top_k, so a query may get
        // fewer than top_k documents.
        results[i] = mach_index.decode(row, top_k, _n_buckets_to_eval);
      });
  return results;
}

std::vector<IdScores> MachRetriever::rank(
    data::ColumnMap queries,
    const std::vector<std::unordered_set<uint32_t>>& candidates,
    std::optional<uint32_t> top_k, bool sparse_inference) {
  // Compared before the empty-table return, so no queries with one candidate set is an error, not
  // an empty answer.
  if (candidates.size() != static_cast<uint32_t>(queries.numRows())) {
    throw std::invalid_argument(
        "Number of queries must match number of candidate sets.");
  }
  if (queries.numRows() == 0) {
    return {};
  }
  auto inputs = featurize(std::move(queries), *_state);
  const auto& mach_index = *index();
  std::vector<IdScores> results(inputs.numRows());
  forEachOutputRow(
      inputs, sparse_inference, [&](const TovelVector& row, size_t i) {
        // The candidates are scored directly, without the _n_buckets_to_eval limit that search
        // has; without top_k there is no cut.
        results[i] = mach_index.scoreEntities(row, candidates[i], top_k);
      });
  return results;
}

std::vector<std::vector<uint32_t>> MachRetriever::predictBuckets(
    const data::ColumnMap& queries, bool sparse_inference,
    std::optional<uint32_t> k, bool force_non_empty) const {
  // The method is const and works on a throwaway state, leaving the retriever's own state out of
  // it.
  data::State fresh;
  auto inputs = featurize(queries, fresh);
  const auto& mach_index = *index();
  // With no k given, as many buckets are predicted as a document owns.
  uint32_t top = k.value_or(mach_index.numHashes());

  std::vector<std::vector<uint32_t>> buckets(inputs.numRows());
  forEachOutputRow(inputs, sparse_inference,
                   [&](const TovelVector& row, size_t i) {
                     std::vector<std::pair<float, uint32_t>> pairs;
                     if (force_non_empty) {
                       pairs = mach_index.topKNonEmptyBuckets(row, top);
                     } else {
                       auto queue = row.topKNeurons(top);
                       // The queue gives up its pairs in its own order, so the order of the result
                       // rests on the sort below.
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

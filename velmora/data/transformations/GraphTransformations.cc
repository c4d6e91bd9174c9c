/*
 * Connects column batches to the node graph held in the state. GraphBuilder inserts one node per
 * row, and NeighborIds and NeighborFeatures later look up the row's node and write its neighbours'
 * ids or a normalized sum of their features. The graph must therefore be filled before the two
 * readers run. Both readers process blocks of rows in parallel with batched lookups and fall back
 * to single lookups when a block fails, so that errors are raised for the row concerned. Their
 * output column is set only after the recorded errors have been rethrown.
 */
#include "GraphTransformations.h"

#include <velmora/archive/BinaryArchives.h>
#include <velmora/utils/ParallelExceptions.h>

#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace velmora::data {

namespace {

// The token a node without neighbours gets: one below the column's dim.
constexpr uint32_t kNoNeighbors = std::numeric_limits<uint32_t>::max() - 1;
constexpr size_t kNeighborIdsDim = std::numeric_limits<uint32_t>::max();

// Shared by the two readers of the graph, whose archives differ in the type alone. The keys must
// match those their archive constructors read.
ar::ConstArchivePtr nodeOutputArchive(const char* type,
                                      const std::string& node_id_column,
                                      const std::string& output_column) {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>(type));
  map->set("node_id_column", ar::value(node_id_column));
  map->set("output_column", ar::value(output_column));
  return map;
}

// Rows are looked up in small blocks, so that the reads of a block's nodes
// overlap.
constexpr size_t kRowsPerBlock = 8;

// Runs fast(first, last) over blocks of rows in parallel; a block whose
// fast pass finds an absent node is redone row by row with single(r), so
// that each row records its own error.
template <typename Fast, typename Single>
void forEachBlock(size_t rows, ParallelExceptions& errors, Fast fast,
                  Single single) {
  // Rounds up so that a partial block is included: 20 rows make three blocks, the last holding
  // rows 16 to 19.
  const size_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
#pragma omp parallel for schedule(static) if (rows > 1)
  for (size_t b = 0; b < blocks; b++) {
    const size_t first = b * kRowsPerBlock;
    const size_t last = std::min(rows, first + kRowsPerBlock);
    // Stays false when fast returns false and also when it throws before the assignment, so either
    // case leads to the row-by-row pass.
    bool done = false;
    // An exception must not leave an OpenMP loop body, so the work runs through errors and the
    // caller rethrows after the loop.
    errors.run(first, [&] { done = fast(first, last); });
    if (!done) {
      for (size_t r = first; r < last; r++) {
        errors.run(r, [&] { single(r); });
      }
    }
  }
}

// The stored neighbour lists of rows first .. last - 1 (at most a block);
// false when a row's node has none.
bool rowNeighborLists(const automl::GraphInfo& graph,
                      const ValueColumnBase<uint32_t>& node_ids, size_t first,
                      size_t last, const std::vector<uint64_t>** lists) {
  // Sized for one block; a longer range would write past its end. The 32-bit ids of the column are
  // widened to the graph's 64-bit keys.
  uint64_t row_ids[kRowsPerBlock];
  for (size_t r = first; r < last; r++) {
    row_ids[r - first] = node_ids.value(r);
  }
  return graph.neighborLists(row_ids, last - first, lists);
}

// The sum of the vectors divided by the sum of its entries, unless that is
// zero; a vector longer than dim cannot be added.
std::vector<float> normalizedSum(const std::vector<float>* const* vectors,
                                 size_t count, const uint64_t* ids,
                                 size_t dim) {
  // Starts from dim zeros, so shorter vectors add nothing to the trailing entries, and a count of
  // zero returns all zeros. For {1, 2} and {3, 2} the sum is {4, 4}, the total 8 and the result
  // {0.5, 0.5}.
  std::vector<float> sum(dim, 0.0f);
  for (size_t k = 0; k < count; k++) {
    const std::vector<float>& features = *vectors[k];
    // The loop below writes sum[j] for each feature, so a longer vector would run past the end of
    // sum.
    if (features.size() > dim) {
      throw std::out_of_range("Node " + std::to_string(ids[k]) + " stores " +
                              std::to_string(features.size()) +
                              " features, more than the graph's feature dim " +
                              std::to_string(dim) + ".");
    }
    for (size_t j = 0; j < features.size(); j++) {
      sum[j] += features[j];
    }
  }
  // Accumulated in double to limit rounding over many entries.
  double total = 0.0;
  for (float value : sum) {
    total += value;
  }
  float total_f = static_cast<float>(total);
  // Tested after narrowing, on the very value that is divided by. A sum such as {1, -1} has total
  // 0 and is returned unscaled.
  if (total_f != 0.0f) {
    float scale = 1.0f / total_f;
    for (float& value : sum) {
      value *= scale;
    }
  }
  return sum;
}

}  // namespace

GraphBuilder::GraphBuilder(std::string node_id_column,
                           std::string neighbors_column,
                           std::vector<std::string> feature_columns)
    : _nodeIdColumn(std::move(node_id_column)),
      _neighborsColumn(std::move(neighbors_column)),
      _featureColumns(std::move(feature_columns)) {}

GraphBuilder::GraphBuilder(const ar::Archive& archive)
    : _nodeIdColumn(archive.getAs<std::string>("node_id_column")),
      _neighborsColumn(archive.getAs<std::string>("neighbors_column")),
      _featureColumns(
          archive.getAs<std::vector<std::string>>("feature_columns")) {}

ColumnMap GraphBuilder::apply(ColumnMap columns, State& state) const {
  const size_t rows = columns.numRows();
  std::vector<std::vector<float>> features(rows);
  for (auto& row : features) {
    row.reserve(_featureColumns.size());
  }
  // Reads column by column but fills row by row: features[r][k] comes from the k-th feature
  // column. The order of the column names thus fixes the meaning of each stored feature.
  for (const auto& name : _featureColumns) {
    auto column = columns.getValueColumn<float>(name);
    for (size_t r = 0; r < rows; r++) {
      features[r].push_back(column->value(r));
    }
  }
  auto node_ids = columns.getValueColumn<uint32_t>(_nodeIdColumn);
  auto neighbors = columns.getArrayColumn<uint32_t>(_neighborsColumn);

  automl::GraphInfo& graph = *state.graph();
  // Checked before the first insertion, so a mismatch leaves the graph as it was.
  if (graph.featureDim() != _featureColumns.size()) {
    throw std::runtime_error(
        "Graph feature dim does not match number of feature columns.");
  }

  // Row order decides which of two rows of one node is kept.
  for (size_t r = 0; r < rows; r++) {
    RowReference<uint32_t> row = neighbors->row(r);
    graph.insertNode(node_ids->value(r), std::move(features[r]),
                     std::vector<uint64_t>(row.begin(), row.end()));
  }
  return columns;
}

// Only reads are traced, because apply returns the columns unchanged and puts its result in the
// graph.
void GraphBuilder::traceColumns(ColumnTrace& trace) const {
  for (const auto& name : _featureColumns) {
    trace.read(*this, name);
  }
  trace.read(*this, _nodeIdColumn);
  trace.read(*this, _neighborsColumn);
}

ar::ConstArchivePtr GraphBuilder::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>(kType));
  map->set("node_id_column", ar::value(_nodeIdColumn));
  map->set("neighbors_column", ar::value(_neighborsColumn));
  map->set("feature_columns", ar::value(_featureColumns));
  return map;
}

// The binary form has no field names, so load must read the three members in this same order.
template <class Archive>
void GraphBuilder::save(Archive& archive) const {
  archive(_nodeIdColumn, _neighborsColumn, _featureColumns);
}

template <class Archive>
void GraphBuilder::load(Archive& archive) {
  archive(_nodeIdColumn, _neighborsColumn, _featureColumns);
}

NeighborIds::NeighborIds(std::string node_id_column, std::string output_column)
    : _nodeIdColumn(std::move(node_id_column)),
      _outputColumn(std::move(output_column)) {}

NeighborIds::NeighborIds(const ar::Archive& archive)
    : _nodeIdColumn(archive.getAs<std::string>("node_id_column")),
      _outputColumn(archive.getAs<std::string>("output_column")) {}

ColumnMap NeighborIds::apply(ColumnMap columns, State& state) const {
  auto node_ids = columns.getValueColumn<uint32_t>(_nodeIdColumn);
  const automl::GraphInfo& graph = *state.graph();
  const size_t rows = node_ids->numRows();
  std::vector<std::vector<uint32_t>> ids(rows);

  auto write = [&](size_t r, const std::vector<uint64_t>& stored) {
    auto& out = ids[r];
    // The marker gives a node with an empty stored list one token, so no output row is empty. A
    // node without a stored list is an error instead.
    if (stored.empty()) {
      out.push_back(kNoNeighbors);
      return;
    }
    out.reserve(stored.size());
    for (uint64_t id : stored) {
      // Ids that GraphBuilder stored came from 32-bit columns, so narrowing gives back the
      // original values.
      out.push_back(static_cast<uint32_t>(id));
    }
  };

  // Gathers what the parallel loop throws. The rethrow comes before setColumn, so a failed call
  // does not set an output column.
  ParallelExceptions errors;
  forEachBlock(
      rows, errors,
      [&](size_t first, size_t last) {
        const std::vector<uint64_t>* lists[kRowsPerBlock];
        // False means that some node of the block has no list; the single-row pass then finds it,
        // and graph.neighbors throws with its id.
        if (!rowNeighborLists(graph, *node_ids, first, last, lists)) {
          return false;
        }
        for (size_t r = first; r < last; r++) {
          write(r, *lists[r - first]);
        }
        return true;
      },
      [&](size_t r) { write(r, graph.neighbors(node_ids->value(r))); });
  errors.rethrow();

  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(
                                       std::move(ids), kNeighborIdsDim));
  return columns;
}

void NeighborIds::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _nodeIdColumn);
  trace.write(*this, _outputColumn, kNeighborIdsDim);
}

ar::ConstArchivePtr NeighborIds::toArchive() const {
  return nodeOutputArchive(kType, _nodeIdColumn, _outputColumn);
}

template <class Archive>
void NeighborIds::save(Archive& archive) const {
  archive(_nodeIdColumn, _outputColumn);
}

template <class Archive>
void NeighborIds::load(Archive& archive) {
  archive(_nodeIdColumn, _outputColumn);
}

NeighborFeatures::NeighborFeatures(std::string node_id_column,
                                   std::string output_column)
    : _nodeIdColumn(std::move(node_id_column)),
      _outputColumn(std::move(output_column)) {}

NeighborFeatures::NeighborFeatures(const ar::Archive& archive)
    : _nodeIdColumn(archive.getAs<std::string>("node_id_column")),
      _outputColumn(archive.getAs<std::string>("output_column")) {}

// Like NeighborIds, but follows each list one step further to the neighbours' own features. A node
// with an empty list gets a row of dim zeros rather than a marker.
ColumnMap NeighborFeatures::apply(ColumnMap columns, State& state) const {
  auto node_ids = columns.getValueColumn<uint32_t>(_nodeIdColumn);
  const automl::GraphInfo& graph = *state.graph();
  const size_t rows = node_ids->numRows();
  const size_t dim = graph.featureDim();
  std::vector<std::vector<float>> sums(rows);

  ParallelExceptions errors;
  forEachBlock(
      rows, errors,
      [&](size_t first, size_t last) {
        const std::vector<uint64_t>* lists[kRowsPerBlock];
        if (!rowNeighborLists(graph, *node_ids, first, last, lists)) {
          return false;
        }
        // Reused by later blocks on the same thread to save allocations. They keep old contents,
        // hence the clear and the resize below.
        thread_local std::vector<uint64_t> neighbors;
        thread_local std::vector<const std::vector<float>*> features;
        neighbors.clear();
        // Lays the block's lists end to end, so that one call looks up the neighbours of all its
        // rows with overlapping reads.
        for (size_t i = 0; i < last - first; i++) {
          neighbors.insert(neighbors.end(), lists[i]->begin(), lists[i]->end());
        }
        features.resize(neighbors.size());
        if (!graph.featureVectors(neighbors.data(), neighbors.size(),
                                  features.data())) {
          return false;
        }
        // Walks the flat array row by row. With list sizes 2, 0 and 3, the rows take entries 0 to
        // 1, none, and 2 to 4. The offset of next also locates the row's ids in neighbors, since
        // both arrays run in parallel.
        const std::vector<float>* const* next = features.data();
        for (size_t r = first; r < last; r++) {
          size_t count = lists[r - first]->size();
          sums[r] = normalizedSum(
              next, count, neighbors.data() + (next - features.data()), dim);
          next += count;
        }
        return true;
      },
      [&](size_t r) {
        // Repeats the row with lookups that throw, so the error names the first node lacking a
        // list or a feature vector.
        const auto& list = graph.neighbors(node_ids->value(r));
        std::vector<const std::vector<float>*> features;
        features.reserve(list.size());
        for (uint64_t neighbor : list) {
          features.push_back(&graph.featureVector(neighbor));
        }
        sums[r] =
            normalizedSum(features.data(), features.size(), list.data(), dim);
      });
  errors.rethrow();

  columns.setColumn(_outputColumn,
                    ArrayColumn<float>::make(std::move(sums), dim));
  return columns;
}

// The width is the graph's feature count, which the state holds.
void NeighborFeatures::traceColumns(ColumnTrace& trace) const {
  trace.read(*this, _nodeIdColumn);
  trace.write(*this, _outputColumn, std::nullopt);
}

ar::ConstArchivePtr NeighborFeatures::toArchive() const {
  return nodeOutputArchive(kType, _nodeIdColumn, _outputColumn);
}

// Stores the two column names alone; the feature width is taken from the graph on each apply.
template <class Archive>
void NeighborFeatures::save(Archive& archive) const {
  archive(_nodeIdColumn, _outputColumn);
}

template <class Archive>
void NeighborFeatures::load(Archive& archive) {
  archive(_nodeIdColumn, _outputColumn);
}

}  // namespace velmora::data

// These names identify the classes in polymorphic binary archives, so they must stay as they are
// for existing archives to load.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::GraphBuilder,
                               "velmora::data::GraphBuilder")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::GraphBuilder)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::NeighborIds,
                               "velmora::data::NeighborIds")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::NeighborIds)
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::data::NeighborFeatures,
                               "velmora::data::NeighborFeatures")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::data::Transformation,
                                     velmora::data::NeighborFeatures)

VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::data::GraphBuilder)
VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::data::NeighborIds)
VELMORA_INSTANTIATE_ARCHIVE_FORMS(velmora::data::NeighborFeatures)

/*
 * Checks that a graph featurizer stores nodes by indexing rows, then looks up neighbours and their
 * features when it featurizes samples. Most tests index the same three-node graph and read the
 * result both from the stored graph and from the tensors. The remaining tests cover the order of
 * construction checks, errors for nodes that were not indexed, loaders that fill the graph
 * themselves, and both saved forms.
 */
#include <velmora/automl/GraphFeaturizer.h>
#include <velmora/data/transformations/GraphInfo.h>

#include <automl/FeaturizerTesting.h>
#include <core/MessageCases.h>
#include <gtest/gtest.h>
#include <support/LineSource.h>

#include <sstream>
#include <stdexcept>

namespace velmora::automl {
namespace {

using velmora::testing::LineSource;
using tovel::testing::expectMessages;
using testing::binaryOf;
using testing::indices;

DataTypePtr numerical() {
  return std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0), "s");
}
DataTypePtr categorical() { return std::make_shared<CategoricalDataType>(); }
DataTypePtr nodeId() { return std::make_shared<NodeIDDataType>(); }
DataTypePtr neighbors() { return std::make_shared<NeighborsDataType>(); }

ColumnDataTypes graphTypes() {
  return {{"zeta", numerical()},
          {"alpha", numerical()},
          {"color", categorical()},
          {"node", nodeId()},
          {"nbrs", neighbors()},
          {"label", categorical()}};
}

// With the default of 5 classes, valid labels run from 0 to 4.
GraphFeaturizerPtr makeGraph(const ColumnDataTypes& types = graphTypes(),
                             uint32_t classes = 5) {
  return std::make_shared<GraphFeaturizer>(types, "label", classes,
                                           TabularOptions{});
}

// Columns in file order differ from name order on purpose.
std::shared_ptr<LineSource> nodes(std::vector<std::string> rows) {
  rows.insert(rows.begin(), "node,zeta,nbrs,alpha,color,label");
  return std::make_shared<LineSource>(std::move(rows));
}

// In the first row node 1 has zeta 9, neighbours 2 and 3, and alpha 0.5. The last row puts two
// spaces between its neighbours, which must still read as two IDs.
std::vector<std::string> ring() {
  return {"1,9,2 3,0.5,red,0", "2,8,1,1.5,blue,1", "3,7,1  2,2.5,red,4"};
}

// The feature values match no row of ring(), so stored features can't be confused with those of
// the sample.
MapInput probe(const std::string& node, const std::string& nbrs = "1") {
  return {{"node", node}, {"zeta", "1"},  {"alpha", "2"},
          {"nbrs", nbrs}, {"color", "red"}, {"label", "0"}};
}

// Several cases break more than one rule at once, and the message shows which check runs first.
// The first lacks target, node and neighbours, yet reports the target.
TEST(GraphFeaturizerTest, ConstructionErrorsInOrder) {
  // Both helpers take the types by value, so each case alters its own copy.
  auto without = [](ColumnDataTypes types, std::vector<std::string> names) {
    for (const auto& name : names) types.erase(name);
    return types;
  };
  auto with = [](ColumnDataTypes types, const std::string& name,
                 DataTypePtr type) {
    types[name] = std::move(type);
    return types;
  };
  expectMessages<std::invalid_argument>({
      {[&] { makeGraph(without(graphTypes(), {"label", "node", "nbrs"})); },
       "Target column was not specified in data_types."},
      {[&] { makeGraph(with(graphTypes(), "__labels__", numerical())); },
       "Column name '__labels__' is a reserved column name. Input columns "
       "cannot start and end with '__'"},
      {[&] { makeGraph(without(graphTypes(), {"node", "nbrs"})); },
       "NodeID column is required for GNN."},
      {[&] {
         // The neighbours column is missing here too, so the check for a second node ID must come
         // before the check for missing neighbours.
         makeGraph(with(without(graphTypes(), {"nbrs"}), "node2", nodeId()));
       },
       "Only a single node ID column is allowed in GNN."},
      {[&] { makeGraph(with(graphTypes(), "nbrs2", neighbors())); },
       "Only a single neighbors column is allowed in GNN."},
      {[&] { makeGraph(without(graphTypes(), {"nbrs"})); },
       "Neighbors column is required for GNN."},
  });
}

TEST(GraphFeaturizerTest, IndexingStoresFeaturesInNameOrder) {
  auto featurizer = makeGraph();
  const auto& graph = featurizer->state()->graph();
  EXPECT_EQ(graph->featureDim(), 2u);
  auto source = nodes(ring());
  featurizer->index(source);
  // The file lists zeta before alpha, but the vector holds alpha 0.5 and then zeta 9. Following
  // file order would swap features between sources with different headers.
  EXPECT_EQ(graph->featureVector(1), (std::vector<float>{0.5f, 9.0f}));
  EXPECT_EQ(graph->neighbors(3), (std::vector<uint64_t>{1, 2}));
  // Indexing the same nodes again must be accepted, and must not append to their neighbour lists.
  featurizer->index(source);
  EXPECT_EQ(graph->featureVector(3), (std::vector<float>{2.5f, 7.0f}));
  EXPECT_EQ(graph->neighbors(1), (std::vector<uint64_t>{2, 3}));

  auto tensors = featurizer->featurizeInputBatch({probe("2"), probe("3")});
  ASSERT_EQ(tensors.size(), 2u);
  // Both probes carry "1" as neighbours, yet node 3 yields 1 and 2: the list comes from the stored
  // graph, not from the sample.
  EXPECT_EQ(indices(tensors[1]),
            (std::vector<std::vector<uint32_t>>{{1}, {1, 2}}));

  // A node stored without neighbours: the placeholder id, zero features.
  featurizer->index(nodes({"5,1,,1,red,0"}));
  // The placeholder is 2^32 - 2, one below the largest uint32_t.
  EXPECT_EQ(indices(featurizer->featurizeInput(probe("5"))[1]),
            (std::vector<std::vector<uint32_t>>{{4294967294u}}));

  // Without numerical columns the graph stores empty feature vectors, and featurizing still gives
  // one row. The source keeps its zeta and alpha columns, which are then ignored.
  ColumnDataTypes plain = graphTypes();
  plain.erase("zeta");
  plain.erase("alpha");
  auto bare = makeGraph(plain);
  EXPECT_EQ(bare->state()->graph()->featureDim(), 0u);
  bare->index(nodes(ring()));
  EXPECT_TRUE(bare->state()->graph()->featureVector(2).empty());
  EXPECT_EQ(bare->featurizeInput(probe("2"))[0]->batchSize(), 1u);
}

TEST(GraphFeaturizerTest, UnindexedNodesAndBadClasses) {
  auto featurizer = makeGraph();
  featurizer->index(nodes(ring()));
  expectMessages<GraphConstructionError>({
      {[&] { featurizer->featurizeInput(probe("17")); },
       "The model's stored graph is in an unexpected state: No neighbors "
       "vector currently stored for node 17"},
  });
  // Indexing accepts a neighbour that has no row of its own, since it might arrive later. The gap
  // shows once node 4 is featurized and the features of 99 are needed.
  featurizer->index(nodes({"4,1,99,1,red,0"}));
  expectMessages<GraphConstructionError>({
      {[&] { featurizer->featurizeInput(probe("4")); },
       "The model's stored graph is in an unexpected state: No feature "
       "vector currently stored for node 99"},
  });

  // Building the loader succeeds; the bad class is found when the rows are read. With 5 classes, 5
  // is the first value out of range.
  auto loader = featurizer->getDataLoader(nodes({"1,1,2,1,red,5"}), 4, false,
                                          false);
  expectMessages<std::invalid_argument>(
      {{[&] { loader->all(); },
        "Invalid row '5' in column 'label': 5 is not below n_target_classes "
        "(5). The column takes whole numbers from 0 to 4. In file 'lines', "
        "line 2."}});
}

TEST(GraphFeaturizerTest, LoaderReadsSourceFromItsStart) {
  auto featurizer = makeGraph();
  auto source = nodes(ring());
  // Uses up the source first, so a loader that read on from the current position would find no
  // rows.
  while (source->nextLine()) {
  }
  auto batches = featurizer->getDataLoader(source, 2, false, false)->all();
  size_t rows = 0;
  // Three rows at batch size 2 make more than one batch, so rows are summed over all of them.
  for (const auto& labels : batches.second) rows += labels.at(0)->batchSize();
  EXPECT_EQ(rows, 3u);
  // Nothing here calls index(), so the loader itself must have stored the nodes.
  EXPECT_EQ(featurizer->state()->graph()->neighbors(2),
            (std::vector<uint64_t>{1}));
}

GraphFeaturizerPtr fromBinary(const std::string& bytes) {
  return testing::fromBinary<GraphFeaturizer>(bytes);
}

TEST(GraphFeaturizerTest, SavedFormsKeepTheGraph) {
  auto featurizer = makeGraph();
  featurizer->index(nodes(ring()));
  std::string bytes = binaryOf(*featurizer);
  // The first probe names neighbour 2 alone, while the graph stores 2 and 3 for node 1.
  MapInputBatch batch = {probe("1", "2"), probe("3")};
  auto expected = featurizer->featurizeInputBatch(batch);
  for (const auto& loaded :
       {GraphFeaturizer::fromArchive(*featurizer->toArchive()),
        fromBinary(bytes)}) {
    auto tensors = loaded->featurizeInputBatch(batch);
    for (size_t i = 0; i < tensors.size(); i++) {
      // Compares active indices, not their values; the stored floats are checked through
      // featureVector below.
      EXPECT_EQ(indices(tensors[i]), indices(expected[i]));
    }
    EXPECT_EQ(loaded->state()->graph()->featureVector(2),
              (std::vector<float>{1.5f, 8.0f}));
    EXPECT_EQ(loaded->inputColumns(), featurizer->inputColumns());
    EXPECT_EQ(loaded->labelColumns(), featurizer->labelColumns());
  }
  // Each shortened stream must throw instead of giving a featurizer with a partial graph.
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    EXPECT_ANY_THROW(fromBinary(bytes.substr(0, cut))) << cut;
  }
}

}  // namespace
}  // namespace velmora::automl

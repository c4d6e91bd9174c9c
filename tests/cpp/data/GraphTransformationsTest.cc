/*
 * Checks a graph store that keeps a feature vector and a neighbour list per node, the
 * transformations that fill and read it, and the State that carries it between them. GraphBuilder
 * writes rows into the graph held by the State, while NeighborIds and NeighborFeatures read that
 * graph to make new columns. Most tests share the six nodes of smallGraph, so changing one of its
 * vectors changes expected values in several places. The rest cover the failure messages,
 * independence from the thread count, and round trips through the archive and binary forms.
 */
#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/transformations/GraphInfo.h>
#include <velmora/data/transformations/GraphTransformations.h>
#include <velmora/data/transformations/State.h>

#include <core/MessageCases.h>
#include <data/BinaryRoundTrip.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::data {
namespace {

using automl::GraphConstructionError;
using automl::GraphInfo;
using tovel::testing::expectMessages;

// Shared start of the graph lookup errors. It is a std::string, so a literal can be appended with
// + in the expectations below.
const std::string kPrefix =
    "The model's stored graph is in an unexpected state: ";

// Node 3 lists node 4 twice and also 9, which is not inserted. Id lookups can therefore return 9,
// while summing the features of node 3's neighbours has to fail.
std::shared_ptr<GraphInfo> smallGraph() {
  // 1 -> [2, 3]; 2 and 3 are leaves with features; 4 has cancelling
  // neighbours; 5 has none.
  auto graph = std::make_shared<GraphInfo>(2);
  graph->insertNode(1, {9, 9}, {2, 3});
  graph->insertNode(2, {1, 0}, {});
  graph->insertNode(3, {1, 2}, {4, 9, 4});
  graph->insertNode(4, {0, 0}, {6});
  graph->insertNode(5, {3, 3}, {});
  graph->insertNode(6, {1, -1}, {1});
  return graph;
}

// Builds the one-column input used by the reading transformations. The ids carry no dimension, as
// nullopt shows.
ColumnMap nodes(std::vector<uint32_t> ids) {
  return ColumnMap({{"node", TokenColumn::make(std::move(ids), std::nullopt)}});
}

// A second insert for a node replaces both of its vectors instead of appending: after {1, 2} and
// then {3}, the neighbours are just {3}.
TEST(GraphInfoTest, InsertReplacesAndLookupsFailForAbsentNodes) {
  GraphInfo graph(3);
  graph.insertNode(5, {1, 2, 3}, {1, 2});
  graph.insertNode(5, {4, 5, 6}, {3});
  EXPECT_EQ(graph.neighbors(5), std::vector<uint64_t>({3}));
  EXPECT_EQ(graph.featureVector(5), std::vector<float>({4, 5, 6}));

  // An id above the 32-bit range must survive as a key. The empty feature vector also shows that
  // insertNode accepts a length other than the feature dimension, here 0 against 3.
  uint64_t big = uint64_t{1} << 40;
  graph.insertNode(big, {}, {});
  EXPECT_TRUE(graph.neighbors(big).empty());

  expectMessages<GraphConstructionError>({
      {[&] { graph.featureVector(1); },
       kPrefix + "No feature vector currently stored for node 1"},
      {[&] { graph.neighbors(17); },
       kPrefix + "No neighbors vector currently stored for node 17"},
  });

  // Clearing drops the nodes but keeps the dimension given at construction.
  graph.clear();
  EXPECT_EQ(graph.featureDim(), 3u);
  EXPECT_THROW(graph.neighbors(5), GraphConstructionError);
}

// Both lookups throw for an absent node, so each id passed in must have features and neighbours in
// both graphs. Nodes outside ids are not compared.
void expectSameGraph(const GraphInfo& a, const GraphInfo& b,
                     const std::vector<uint64_t>& ids) {
  EXPECT_EQ(a.featureDim(), b.featureDim());
  for (uint64_t id : ids) {
    EXPECT_EQ(a.featureVector(id), b.featureVector(id));
    EXPECT_EQ(a.neighbors(id), b.neighbors(id));
  }
}

TEST(GraphInfoTest, ArchiveAndBinaryFormsRoundTrip) {
  auto graph = smallGraph();
  std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6};

  auto from_tree = GraphInfo::fromArchive(*graph->toArchive());
  expectSameGraph(*graph, *from_tree, ids);

  expectSameGraph(*graph, *testing::binaryRoundTrip(graph), ids);

  // An archive that holds the dimension but neither node map is refused with out_of_range, not
  // read as an empty graph.
  auto missing = ar::Map::make();
  missing->set("feature_dim", ar::value<uint64_t>(2));
  EXPECT_THROW(GraphInfo::fromArchive(*missing), std::out_of_range);
}

// Features and neighbours are separate maps, and loading does not demand the same keys in both.
// Here node 1 has only features and node 2 only neighbours, and each missing half still throws on
// lookup, also after a second round trip.
TEST(GraphInfoTest, SavedFormsMayHoldDifferentNodesInTheTwoMaps) {
  auto tree = ar::Map::make();
  tree->set("feature_dim", ar::value<uint64_t>(1));
  tree->set("node_to_features", ar::value(ar::MapU64VecFloat{{1, {2.0f}}}));
  tree->set("node_to_neighbors", ar::value(ar::MapU64VecU64{{2, {1}}}));
  auto graph = GraphInfo::fromArchive(*tree);
  EXPECT_EQ(graph->featureVector(1), std::vector<float>{2.0f});
  EXPECT_EQ(graph->neighbors(2), std::vector<uint64_t>{1});
  EXPECT_THROW(graph->neighbors(1), GraphConstructionError);
  EXPECT_THROW(graph->featureVector(2), GraphConstructionError);
  auto again = GraphInfo::fromArchive(*graph->toArchive());
  EXPECT_THROW(again->neighbors(1), GraphConstructionError);
  EXPECT_EQ(again->neighbors(2), std::vector<uint64_t>{1});

  // In the binary form a node repeated within one map keeps its first entry.
  std::stringstream stream;
  {
    ar::BinaryOutputArchive out(stream);
    // The record is written by hand: dimension 1, a count of 2 feature entries, both for node 5,
    // then a count of 0 neighbour entries. The explicit uint64_t matters because the binary form
    // stores raw widths, so a plain int would shift the bytes that follow.
    out(uint64_t{1}, uint64_t{2}, uint64_t{5}, std::vector<float>{1.0f},
        uint64_t{5}, std::vector<float>{2.0f}, uint64_t{0});
  }
  // Starts with dimension 0 so that the 1 seen afterwards can only come from the record.
  auto loaded = std::make_shared<GraphInfo>(0);
  {
    ar::BinaryInputArchive in(stream);
    loaded->load(in);
  }
  // Unlike insertNode, where the later value wins, loading keeps {1.0} and ignores the repeated
  // {2.0}.
  EXPECT_EQ(loaded->featureDim(), 1u);
  EXPECT_EQ(loaded->featureVector(5), std::vector<float>{1.0f});
  EXPECT_THROW(loaded->neighbors(5), GraphConstructionError);
}

TEST(GraphTransformationsTest, BuilderStoresRowsAndPassesColumnsThrough) {
  auto graph = std::make_shared<GraphInfo>(2);
  State state(graph);
  // Node 5 appears in rows 0 and 2. Its features are read across f0 and f1, so row 0 gives {1, 4}
  // and row 2 gives {3, 6}. Row 1 lists neighbour 5 twice, and the duplicate has to be kept.
  ColumnMap rows({
      {"node", TokenColumn::make({5, 7, 5}, std::nullopt)},
      {"nbrs", TokenArrayColumn::make({{1, 2}, {5, 5}, {3}})},
      {"f0", DecimalColumn::make({1, 2, 3})},
      {"f1", DecimalColumn::make({4, 5, 6})},
  });
  GraphBuilder builder("node", "nbrs", {"f0", "f1"});
  ColumnMap out = builder.apply(rows, state);
  EXPECT_EQ(out.columns().size(), rows.columns().size());
  for (const auto& name : rows.columns()) {
    // Compares column pointers, so the output must hold the very same column objects, not equal
    // copies.
    EXPECT_EQ(out.getColumn(name), rows.getColumn(name));
  }
  // The later row of node 5 wins.
  EXPECT_EQ(graph->featureVector(5), std::vector<float>({3, 6}));
  EXPECT_EQ(graph->neighbors(5), std::vector<uint64_t>({3}));
  EXPECT_EQ(graph->neighbors(7), std::vector<uint64_t>({5, 5}));
}

TEST(GraphTransformationsTest, NeighborIdsAndFeatures) {
  State state(smallGraph());
  ColumnMap out = NeighborIds("node", "ids").apply(nodes({3, 5, 1}), state);
  auto ids = out.getArrayColumn<uint32_t>("ids");
  // The dimension is the largest 32-bit value, so the highest index a row can hold is 4294967294.
  // Node 5 has no neighbours and gets that index as its single entry, which keeps its row from
  // being empty.
  EXPECT_EQ(ids->dim(), std::optional<size_t>(4294967295u));
  std::vector<std::vector<uint32_t>> expected = {
      {4, 9, 4}, {4294967294u}, {2, 3}};
  for (size_t r = 0; r < expected.size(); r++) {
    auto row = ids->row(r);
    EXPECT_EQ(std::vector<uint32_t>(row.begin(), row.end()), expected[r]);
  }

  // The output name equals the input name, so the float rows take the place of the id column in
  // the result.
  out = NeighborFeatures("node", "node").apply(nodes({1, 5, 4}), state);
  auto features = out.getArrayColumn<float>("node");
  EXPECT_EQ(features->dim(), std::optional<size_t>(2));
  // Node 1 sums (1, 0) and (1, 2) to (2, 2) and is divided by the component total 4, giving 0.5
  // each; a mean would give 1. Node 5 has nothing to sum and stays zero. Node 4 sums to (1, -1),
  // whose total is 0, so it is expected undivided.
  std::vector<std::vector<float>> sums = {{0.5f, 0.5f}, {0, 0}, {1, -1}};
  for (size_t r = 0; r < sums.size(); r++) {
    auto row = features->row(r);
    EXPECT_EQ(std::vector<float>(row.begin(), row.end()), sums[r]);
  }
}

TEST(GraphTransformationsTest, FailuresLeaveNoColumn) {
  auto graph = smallGraph();
  State state(graph);
  State empty;
  ColumnMap rows = nodes({1, 17, 2});
  ColumnMap no_rows = nodes({});
  // The columns have no rows, which shows that the checks for a missing graph and for the feature
  // count run even when there is nothing to store.
  ColumnMap builder_rows({
      {"node", TokenColumn::make({}, std::nullopt)},
      {"nbrs", TokenArrayColumn::make({})},
      {"a", DecimalColumn::make({})},
      {"b", DecimalColumn::make({})},
      {"c", DecimalColumn::make({})},
  });
  // Dimension 4 is set against the three feature columns a, b and c used below.
  auto big = std::make_shared<GraphInfo>(4);
  State big_state(big);

  expectMessages<GraphConstructionError>({
      {[&] { NeighborIds("node", "out").apply(rows, state); },
       kPrefix + "No neighbors vector currently stored for node 17"},
      {[&] { NeighborFeatures("node", "out").apply(rows, state); },
       kPrefix + "No neighbors vector currently stored for node 17"},
      // Node 3 lists 9, which has no features.
      {[&] { NeighborFeatures("node", "out").apply(nodes({3}), state); },
       kPrefix + "No feature vector currently stored for node 9"},
  });
  expectMessages<std::invalid_argument>({
      {[&] { NeighborIds("node", "out").apply(no_rows, empty); },
       "Transformation state does not contain Graph object."},
      {[&] { NeighborFeatures("node", "out").apply(no_rows, empty); },
       "Transformation state does not contain Graph object."},
      {[&] { GraphBuilder("node", "nbrs", {"a"}).apply(builder_rows, empty); },
       "Transformation state does not contain Graph object."},
      // Columns are looked up before the state.
      {[&] { NeighborIds("missing", "out").apply(no_rows, empty); },
       "Unable to find column with name 'missing'. The columns found "
       "are ['node']."},
  });
  expectMessages<std::runtime_error>({
      {[&] {
         GraphBuilder("node", "nbrs", {"a", "b", "c"})
             .apply(builder_rows, big_state);
       },
       "Graph feature dim does not match number of feature columns."},
  });
  EXPECT_FALSE(rows.containsColumn("out"));

  // A stored vector longer than the feature dim cannot be summed.
  graph->insertNode(8, {1, 2, 3}, {});
  graph->insertNode(9, {1}, {8});
  EXPECT_THROW(NeighborFeatures("node", "out").apply(nodes({9}), state),
               std::out_of_range);
}

TEST(GraphTransformationsTest, ThreadCountDoesNotChangeResults) {
  auto graph = std::make_shared<GraphInfo>(3);
  const uint32_t n = 2000;
  for (uint32_t i = 0; i < n; i++) {
    std::vector<uint64_t> nbrs;
    // Neighbour counts run from 0 to 6, so the rows differ in length and some are empty. Node 3,
    // for example, gets 93, 110 and 127.
    for (uint32_t k = 0; k < i % 7; k++) {
      nbrs.push_back((i * 31 + k * 17) % n);
    }
    graph->insertNode(i, {float(i % 5), float(i % 3), 1.0f}, std::move(nbrs));
  }
  State state(graph);
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; i++) {
    // 7 and 2000 share no factor, so this visits each node once, in an order other than that of
    // insertion.
    ids[i] = (i * 7) % n;
  }
  // The thread count is global OpenMP state, so it is put back before returning. make_pair copies
  // the column data, which lets the results outlive the local column map.
  auto run = [&](int threads) {
    int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    ColumnMap out = NeighborFeatures("node", "f").apply(nodes(ids), state);
    out = NeighborIds("node", "i").apply(out, state);
    omp_set_num_threads(before);
    return std::make_pair(
        std::dynamic_pointer_cast<DecimalArrayColumn>(out.getColumn("f"))
            ->data(),
        std::dynamic_pointer_cast<TokenArrayColumn>(out.getColumn("i"))
            ->data());
  };
  // Floats are compared exactly, with no tolerance. The features are small whole numbers, so their
  // sums have no rounding that could depend on order.
  EXPECT_EQ(run(1), run(4));
}

TEST(GraphTransformationsTest, ArchiveAndBinaryFormsRoundTrip) {
  std::vector<TransformationPtr> steps = {
      std::make_shared<GraphBuilder>("n", "nb",
                                     std::vector<std::string>{"z", "a", "m"}),
      std::make_shared<NeighborIds>("n", "ids"),
      std::make_shared<NeighborFeatures>("n", "feats"),
  };
  for (const auto& step : steps) {
    auto archive = step->toArchive();
    auto rebuilt = Transformation::fromArchive(*archive);
    // The factory returns a base pointer, so the dynamic types are compared to show that the right
    // subclass was rebuilt. The serialized bytes then stand in for comparing the fields.
    EXPECT_EQ(typeid(*rebuilt), typeid(*step));
    EXPECT_EQ(Transformation::deserialize(step->serialize())->serialize(),
              step->serialize());

    // The step is saved through its base pointer, so the binary form must also record which
    // subclass to create.
    TransformationPtr loaded = testing::binaryRoundTrip(step);
    EXPECT_EQ(typeid(*loaded), typeid(*step));
    EXPECT_EQ(loaded->serialize(), step->serialize());
  }
  // feature_columns keep their order.
  auto builder = Transformation::fromArchive(*steps[0]->toArchive());
  // The order of these names decides which position each value takes in a node's feature vector.
  // z, a, m is deliberately not alphabetical, so sorting on the way would show up here.
  EXPECT_EQ(
      builder->toArchive()->getAs<std::vector<std::string>>("feature_columns"),
      std::vector<std::string>({"z", "a", "m"}));
}

TEST(GraphTransformationsTest, StateCarriesTheGraphInItsArchive) {
  EXPECT_FALSE(State().toArchive()->contains("graph"));
  State state(smallGraph());
  auto archive = state.toArchive();
  ASSERT_TRUE(archive->contains("graph"));
  auto loaded = State::fromArchive(*archive);
  expectSameGraph(*state.graph(), *loaded->graph(), {1, 2, 3, 4, 5, 6});
}

TEST(GraphTransformationsTest, StateCarriesTheGraphInItsBinaryRecord) {
  auto index = std::make_shared<dataset::mach::MachIndex>(10, 1);
  index->insert(4, {7});
  // This state has an index and a memory but no graph; the next one has a graph, the same index
  // and a user history. Together they cover a record with and without the optional graph.
  auto state = std::make_shared<State>(
      index, std::make_shared<MachMemory>("i", "v", "id", "b", 5, 5));
  auto with_graph = std::make_shared<State>(smallGraph());
  with_graph->setMachIndex(index);
  with_graph->getItemHistoryTracker("user")["u1"].push_back({7, 100});

  std::stringstream stream;
  {
    ar::BinaryOutputArchive out(stream);
    out(state, with_graph);
  }
  std::shared_ptr<State> loaded_state;
  std::shared_ptr<State> loaded_graph;
  {
    ar::BinaryInputArchive in(stream);
    // Values come back in the order they were written, so the two pointers must be listed as in
    // the output call.
    in(loaded_state, loaded_graph);
  }
  // The memory is not part of the record.
  EXPECT_THROW(loaded_state->machMemory(), std::invalid_argument);
  EXPECT_THROW(loaded_state->graph(), std::invalid_argument);
  EXPECT_EQ(loaded_state->machIndex()->getHashes(4), std::vector<uint32_t>{7});
  expectSameGraph(*with_graph->graph(), *loaded_graph->graph(),
                  {1, 2, 3, 4, 5, 6});
  // Uses at instead of operator[], so a lost history fails here and is not replaced by a new empty
  // entry.
  const auto& history = loaded_graph->getItemHistoryTracker("user").at("u1");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].item, 7u);
  EXPECT_EQ(history[0].timestamp, 100);
}

}  // namespace
}  // namespace velmora::data

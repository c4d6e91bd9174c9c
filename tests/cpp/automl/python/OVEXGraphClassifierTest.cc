// The graph backend: its fixed network, learning on a generated graph whose
// labels follow the neighbours, which nodes can be predicted, clearing the
// graph and the saved form.

#include <velmora/automl/python/OVEXGraphClassifier.h>
#include <velmora/core/ops/Concatenate.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/data/transformations/GraphInfo.h>
#include <velmora/utils/Exceptions.h>

#include <gtest/gtest.h>

#include <random>

#include "automl/python/BackendTesting.h"
#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using testing::floats;
using testing::notSupportedMessage;
using testing::quietTraining;
using tovel::testing::expectMessages;

// Builds a graph in which a node's neighbours reveal its class better than its own feature, and
// checks that the backend learns from them. Predictions use probes with an empty neighbour list,
// so they depend on the graph stored earlier by indexing, training or evaluation. The tests cover
// the layer layout, accuracy and saving, and then which nodes are known as rows are added and
// cleared. Rows have to enter the graph before their nodes are predicted.
class OVEXGraphClassifierTest : public testing::BackendFiles {};

constexpr uint32_t kClasses = 4;
constexpr uint32_t kNodes = 800;

ColumnDataTypes graphTypes() {
  // The range 0 to 10 matches the clamp in homophilousGraph.
  return {{"node", std::make_shared<NodeIDDataType>()},
          {"x", std::make_shared<NumericalDataType>(std::make_pair(0.0, 10.0),
                                                    "xs")},
          {"nbrs", std::make_shared<NeighborsDataType>()},
          {"label", std::make_shared<CategoricalDataType>()}};
}

// The class count is a parameter so that the network test can ask for zero outputs.
OVEXGraphClassifier makeBackend(uint32_t classes = kClasses) {
  return OVEXGraphClassifier(graphTypes(), "label", classes,
                             /* integer_target= */ true, TabularOptions{});
}

// Node i has class i % 4. Its own feature is a weak hint of its class; eight
// of its ten neighbours share its class.
struct Graph {
  std::vector<std::string> rows;  // one per node, without the header
  // Rows begin up to but not including end, with the header added, so any slice is a complete
  // file.
  std::string csv(uint32_t begin, uint32_t end) const {
    std::string text = "node,x,nbrs,label\n";
    for (uint32_t i = begin; i < end; i++) text += rows[i] + "\n";
    return text;
  }
};

Graph homophilousGraph(uint32_t seed) {
  std::mt19937 gen(seed);
  // Class centres lie at 1.25, 3.75, 6.25 and 8.75. With a deviation of 2.0 they overlap so much
  // that the best guess from x alone is right only about 60 percent of the time.
  std::normal_distribution<double> noise(0.0, 2.0);
  Graph graph;
  for (uint32_t node = 0; node < kNodes; node++) {
    uint32_t label = node % kClasses;
    double x = std::clamp(label * 2.5 + 1.25 + noise(gen), 0.0, 10.0);
    std::string nbrs;
    for (int k = 0; k < 10; k++) {
      // For the first eight slots a draw below 200 is turned into a node of the same class: 17
      // with label 2 gives 17 * 4 + 2 = 70, and 70 % 4 is 2. The last two slots drop this draw and
      // take a second one over all nodes, which may still hit the same class.
      uint32_t nbr = gen() % (kNodes / kClasses);
      nbr = k < 8 ? nbr * kClasses + label : gen() % kNodes;
      // Neighbours are parted by spaces because commas part the columns.
      nbrs += (k ? " " : "") + std::to_string(nbr);
    }
    graph.rows.push_back(std::to_string(node) + "," + std::to_string(x) + "," +
                         nbrs + "," + std::to_string(label));
  }
  return graph;
}

// Has the same x for every node and no neighbours, so probes of different nodes can get different
// answers only through the stored graph.
MapInput probe(uint32_t node) {
  return {{"node", std::to_string(node)}, {"x", "5"}, {"nbrs", ""}};
}

TEST_F(OVEXGraphClassifierTest, Network) {
  auto model = OVEXGraphClassifier::createModel(5);
  // The second dimension is the largest uint32_t value.
  EXPECT_EQ(model->inputDims(), (std::vector<uint32_t>{100000, 4294967295u}));
  EXPECT_EQ(model->labelDims(), (std::vector<uint32_t>{5}));
  ASSERT_EQ(model->outputs().size(), 1u);
  EXPECT_EQ(model->outputs()[0]->dim(), 5u);

  std::vector<std::pair<uint32_t, float>> layers;
  uint32_t concatenation = 0;
  for (const auto& op : model->ops()) {
    if (auto fc = std::dynamic_pointer_cast<tovel::FullyConnected>(op)) {
      // Width and sparsity are collected in op order, so the comparison below also fixes the
      // sequence of layers. The last one takes its width from the class count, here 5.
      layers.emplace_back(fc->dim(), fc->kernel()->sparsity());
    }
    if (auto concat = std::dynamic_pointer_cast<tovel::Concatenate>(op)) {
      concatenation = concat->dim();
      EXPECT_EQ(concat->inputDims(), (std::vector<uint32_t>{256, 512}));
    }
  }
  // The two joined inputs give 256 + 512 = 768.
  EXPECT_EQ(concatenation, 768u);
  EXPECT_EQ(layers, (std::vector<std::pair<uint32_t, float>>{
                        {256, 1.0f}, {256, 0.5f}, {5, 1.0f}}));

  try {
    OVEXGraphClassifier(graphTypes(), "label", 5, /* integer_target= */ false,
                        TabularOptions{});
    // Reached only if the constructor accepts string targets without throwing.
    ADD_FAILURE() << "string targets on graphs are refused";
  } catch (const exceptions::NotImplemented& e) {
    EXPECT_STREQ(e.what(),
                 "Function not yet implemented: We do not yet support non "
                 "integer classes on graphs.");
  }
  // A model without outputs would save but not load back.
  expectMessages<std::invalid_argument>({
      {[] { makeBackend(0); }, "Cannot build a model with output dimension 0."},
  });
}

TEST_F(OVEXGraphClassifierTest, LearnsFromNeighboursAndSaves) {
  auto graph = homophilousGraph(7);
  // 800 * 4 / 5 = 640 nodes for training and 160 for testing. Classes cycle with the node number,
  // so both parts are evenly balanced.
  uint32_t split = kNodes * 4 / 5;
  auto train = source("train.csv", graph.csv(0, split));
  auto test = source("test.csv", graph.csv(split, kNodes));

  auto backend = makeBackend();
  // Neighbours reach across the split, so the whole graph is known first;
  // the graph holds no labels.
  backend.indexNodes(source("all.csv", graph.csv(0, kNodes)));
  // Only rows before the split bring labels to training, though the graph already holds every
  // node.
  backend.train(train, 0.01f, 5, {}, nullptr, {}, {}, quietTraining(), nullptr,
                py::dict());
  // Training leaves the flag off here, while the plain classifier is expected to have it on.
  EXPECT_FALSE(backend.classifier()->freezeHashTables());

  // Node 1 has class 1 % 4 = 1.
  EXPECT_EQ(backend.predict(probe(1), false, true, {}).cast<uint32_t>(), 1u);
  auto metrics =
      backend.evaluate(test, {"categorical_accuracy"}, false, false, py::dict())
          .cast<py::dict>();
  // Well above the roughly 60 percent that x alone allows, so passing needs the neighbours.
  EXPECT_GE(
      metrics["val_categorical_accuracy"].cast<std::vector<float>>().back(),
      0.8f);

  // Nodes 3 and 10 come from the training rows, 641 from the held-out ones.
  MapInputBatch known = {probe(3), probe(split + 1), probe(10)};
  auto before = floats(backend.predictBatch(known, false, false, {}));

  auto archive = backend.toArchive(/* with_optimizer= */ false);
  EXPECT_EQ(archive->getAs<std::string>("type"), "ovex_graph");
  EXPECT_TRUE(archive->contains("featurizer"));
  // The loaded backend never indexes any nodes, yet predicts from bare probes, so the archive has
  // to carry the graph along with the weights.
  OVEXGraphClassifier loaded(*testing::throughBytes(archive));
  EXPECT_EQ(floats(loaded.predictBatch(known, false, false, {})), before);
  EXPECT_EQ(
      loaded.predict(probe(split + 1), false, true, {}).cast<uint32_t>(),
      backend.predict(probe(split + 1), false, true, {}).cast<uint32_t>());

  testing::expectSameOnThreads(
      [&] { return floats(loaded.predictBatch(known, false, false, {})); },
      before);
}

// Nodes begin .. end - 1 in a ring of their own.
std::string ring(uint32_t begin, uint32_t end) {
  std::string text = "node,x,nbrs,label\n";
  for (uint32_t node = begin; node < end; node++) {
    // The ends wrap around: in ring(0, 10) node 0 has neighbours 9 and 1, and node 9 has 8 and 0.
    // No edge leaves the range, so each ring can be added without the others.
    uint32_t prev = node == begin ? end - 1 : node - 1;
    uint32_t next = node + 1 == end ? begin : node + 1;
    text += std::to_string(node) + ",1.5," + std::to_string(prev) + " " +
            std::to_string(next) + "," + std::to_string(node % kClasses) + "\n";
  }
  return text;
}

TEST_F(OVEXGraphClassifierTest, IndexingAndClearingTheGraph) {
  auto backend = makeBackend();
  // Pairs a prediction with the error expected for an unknown node. The node is captured by value
  // because the function runs after this lambda has returned; the backend is captured by
  // reference, so the call sees the graph as it is at that time.
  auto missing = [&](uint32_t node) {
    return std::make_pair(
        std::function<void()>([&backend, node] {
          backend.predict(probe(node), false, true, {});
        }),
        "The model's stored graph is in an unexpected state: No neighbors "
        "vector currently stored for node " +
            std::to_string(node));
  };
  expectMessages<GraphConstructionError>({missing(5)});

  backend.indexNodes(source("index.csv", ring(0, 10)));
  // Passes by not throwing: the same call failed before the nodes were indexed.
  backend.predict(probe(5), false, true, {});
  EXPECT_EQ(backend.predictBatch({probe(5), probe(9)}, false, true, {})
                .cast<py::array>()
                .size(),
            2);
  // Node 10 is the first one past the indexed range.
  expectMessages<GraphConstructionError>({missing(10)});

  // Training and evaluation add their rows to the graph.
  backend.train(source("train.csv", ring(10, 20)), 0.01f, 1, {},
                source("valid.csv", ring(20, 30)), {}, {}, quietTraining(),
                nullptr, py::dict());
  backend.evaluate(source("test.csv", ring(30, 40)), {}, false, false,
                   py::dict());
  // One node from each of the training, validation and test rings; one that had not been stored
  // would throw.
  backend.predictBatch({probe(15), probe(25), probe(35)}, false, true, {});

  // Clearing twice checks that an already empty graph is accepted.
  backend.clearGraph();
  backend.clearGraph();
  // Node 5 came from indexing and node 15 from training; clearing must forget both.
  expectMessages<GraphConstructionError>({missing(5), missing(15)});

  OVEXBackend& b = backend;
  EXPECT_EQ(b.featurizer(), nullptr);
  // Operations the plain classifier offers, such as explain and train_batch, fall back to refusal
  // here. Even handing the backend its own model is refused.
  expectMessages<std::runtime_error>({
      {[&] { b.setModel(b.getModel()); },
       notSupportedMessage("modifying underlying model")},
      {[&] { b.explain(probe(5), std::nullopt); },
       notSupportedMessage("explain")},
      {[&] { b.trainBatch({probe(5)}, 0.1f); },
       notSupportedMessage("train_batch")},
      {[&] { b.setOutputSparsity(0.5f, false); },
       notSupportedMessage("set_output_sparsity")},
  });
}

}  // namespace
}  // namespace velmora::automl::ovex

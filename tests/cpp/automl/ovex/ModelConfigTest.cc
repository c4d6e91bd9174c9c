// Networks from scrambled JSON configuration files: the file form, literal
// and user-parameter values, node building, errors, and flash indexes.

#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/ovex/ConfigFile.h>
#include <velmora/automl/ovex/FlashIndexConfig.h>
#include <velmora/automl/ovex/ModelConfig.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Activation.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/core/ops/RobeZ.h>
#include <velmora/core/sampling/DWTASamplingConfig.h>
#include <velmora/core/sampling/LshIndex.h>
#include <velmora/core/sampling/RandomSamplingConfig.h>
#include <velmora/hashing/DensifiedMinHash.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/Random.h>

#include <gtest/gtest.h>
#include <omp.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/MessageCases.h"
#include "support/ErrorText.h"

namespace velmora::automl::ovex {
namespace {

using nlohmann::json;
using tovel::testing::expectMessages;
using velmora::testing::errorOf;

// Each call parses a fresh object, so a test can edit its copy freely. Tests address the nodes by
// position, with the embedding at index 0 and the output layer at index 1, so their order must not
// change. Sparsity is written as 1.0 because an integer 1 is refused.
json baseConfig() {
  return json::parse(R"({
    "inputs": ["x"],
    "nodes": [
      {"name": "hidden", "type": "embedding", "dim": 16,
       "activation": "relu", "predecessor": "x"},
      {"name": "out", "type": "fully_connected", "dim": 10, "sparsity": 1.0,
       "activation": "softmax", "predecessor": "hidden"}
    ],
    "output": "out",
    "loss": "CategoricalCrossEntropyLoss"
  })");
}

// The single input dimension of 100 means that a configuration passed here must name exactly one
// input.
tovel::ModelPtr build(const json& config, const OptionMap& params = {},
                      bool mach = false) {
  return buildModelFromJson(config, params, {100}, mach);
}

template <typename OpType>
std::shared_ptr<OpType> opOf(const tovel::ComputationPtr& computation) {
  auto op = std::dynamic_pointer_cast<OpType>(computation->op());
  // A wrong op class is recorded as a failure and null is returned. The fatal ASSERT form cannot
  // be used in a function that returns a value.
  EXPECT_TRUE(op) << "unexpected op class";
  return op;
}

// Gives each test its own directory under a generated name, so tests running side by side do not
// overwrite each other's files. GoogleTest calls TearDown after a failed assertion too, so the
// directory is removed in that case as well.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = std::filesystem::temp_directory_path() /
           ("velmora_config_" + generateRandomHexId(6));
    std::filesystem::create_directories(_dir);
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }
  std::string path(const std::string& name) const {
    return (_dir / name).string();
  }

  std::filesystem::path _dir;
};

using ConfigFileTest = TempDir;

TEST_F(ConfigFileTest, SaveThenLoadReturnsTheTextForEveryLength) {
  // The default key is 100 bytes long, so 99, 100 and 101 end just before, at and just after its
  // first repeat. Length 0 covers an empty file and 1000 covers ten full repeats.
  for (size_t length : {0, 99, 100, 101, 1000}) {
    std::string text;
    // The cast wraps the value, so the text runs through arbitrary bytes and not just printable
    // ones. At i = 73 the sum is 512, which becomes a zero byte, so code that stops at a
    // terminator would lose the rest.
    for (size_t i = 0; i < length; i++) text += static_cast<char>(i * 7 + 1);
    saveJsonFile(text, path("c.json"));
    EXPECT_EQ(loadJsonFile(path("c.json")), text) << length;
    // Scrambling keeps the length, and the file carries no header or padding.
    EXPECT_EQ(std::filesystem::file_size(path("c.json")), length);
  }
}

TEST_F(ConfigFileTest, FileBytesAreScrambledWithARepeatingKey) {
  // A constant text makes the key's period visible: two stretches can differ only where the key
  // bytes differ.
  std::string text(250, 'a');
  saveJsonFile(text, path("c.json"));
  std::ifstream in(path("c.json"), std::ios::binary);
  // Stream buffer iterators take every byte as it is, while formatted reading would skip those
  // that happen to be whitespace.
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  EXPECT_NE(bytes, text);
  EXPECT_EQ(bytes, scrambleText(text));
  // Bytes 0 to 99 and 100 to 199 meet the same key bytes, so they are equal for a constant text.
  EXPECT_EQ(bytes.substr(0, 100), bytes.substr(100, 100));
  // Applying the function twice restores the text, which is why saving and loading can share it.
  EXPECT_EQ(scrambleText(scrambleText(text)), text);
}

TEST_F(ConfigFileTest, PlainJsonIsNotAConfiguration) {
  std::string plain = baseConfig().dump();
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before it is loaded.
  std::ofstream(path("plain.json")) << plain;
  // Loading does not detect plain text. It applies the key regardless, so an unscrambled file
  // comes back scrambled and fails later in the JSON parser.
  EXPECT_EQ(loadJsonFile(path("plain.json")), scrambleText(plain));
  // Finding the text at position 0 with rfind is a prefix test. The remainder of the parser's
  // message is left open.
  EXPECT_EQ(errorOf([&] {
              modelFromConfigFile({100}, 10, path("plain.json"), false);
            })
                .rfind("File '" + path("plain.json") +
                           "' is not valid JSON: "
                           "parse error at line 1, column 1: ",
                       0),
            0u);
}

TEST_F(ConfigFileTest, MissingFileAndCommentsFail) {
  EXPECT_EQ(errorOf([&] { loadJsonFile(path("none.json")); }),
            "Unable to open input file '" + path("none.json") + "'");
  // The file is scrambled correctly here, so the comment line itself is what the parser rejects.
  saveJsonFile("// note\n" + baseConfig().dump(), path("c.json"));
  EXPECT_EQ(errorOf([&] {
              modelFromConfigFile({100}, 10, path("c.json"), false);
            }).rfind("File '" + path("c.json") + "' is not valid JSON: ", 0),
            0u);
}

TEST_F(ConfigFileTest, ModelFromConfigFileChecksTheOutputDim) {
  json config = baseConfig();
  // No user options are passed to modelFromConfigFile, so the name output_dim is resolved from its
  // own output dimension argument, 12 in the call below.
  config["nodes"][1]["dim"] = {{"param_name", "output_dim"}};
  saveJsonFile(config.dump(), path("c.json"));

  auto model = modelFromConfigFile({100}, 12, path("c.json"), false);
  EXPECT_EQ(model->outputs().at(0)->dim(), 12u);
  EXPECT_EQ(model->inputDims(), std::vector<uint32_t>{100});

  saveJsonFile(baseConfig().dump(), path("ten.json"));
  // This configuration fixes its output at 10, so the model is built first and then refused
  // against the requested 12. The file path is appended to the message, as it is for errors raised
  // while building.
  EXPECT_EQ(
      errorOf([&] { modelFromConfigFile({100}, 12, path("ten.json"), false); }),
      "Expected model with output dim 12, but the model config yielded "
      "a model with output dim 10. In file '" + path("ten.json") + "'.");

  // "output_dim" is an integer; a reference with options reads a string.
  config["nodes"][1]["dim"]["param_options"] = {{"a", 12}};
  saveJsonFile(config.dump(), path("opt.json"));
  EXPECT_EQ(
      errorOf([&] { modelFromConfigFile({100}, 12, path("opt.json"), false); }),
      "Expected parameter 'output_dim' to have type string. In file '" +
          path("opt.json") + "'.");
}

TEST(ModelConfig, BuildsTheConfiguredGraph) {
  // The activation nodes and the loss use mixed case on purpose, since those names are matched
  // without regard to case. Node types are not: Refusals expects Fully_Connected to be rejected.
  json config = json::parse(R"({
    "inputs": ["tokens"],
    "nodes": [
      {"name": "emb", "type": "robez", "num_embedding_lookups": 4,
       "lookup_size": 8, "log_embedding_block_size": 10, "reduction": "sum",
       "predecessor": "tokens"},
      {"name": "norm", "type": "layernorm", "predecessor": "emb"},
      {"name": "act", "type": "activation", "activation": "ReLU",
       "predecessor": "norm"},
      {"name": "hidden", "type": "fully_connected", "dim": 24,
       "sparsity": 1.0, "activation": "tanh", "use_bias": false,
       "predecessor": "act"},
      {"name": "t", "type": "activation", "activation": "TANH",
       "predecessor": "hidden"},
      {"name": "out", "type": "fully_connected", "dim": 5, "sparsity": 1.0,
       "activation": "sigmoid", "predecessor": "t"}
    ],
    "output": "out",
    "loss": "binaryCROSSentropyLOSS"
  })");
  auto model = build(config);

  auto computations = model->computationOrder();
  // The input is not counted, so six nodes give six computations, in the order in which they are
  // chained. The check is fatal because the lines below index into the vector.
  ASSERT_EQ(computations.size(), 6u);
  auto robez = opOf<tovel::RobeZ>(computations[0]);
  // With the sum reduction the width is lookups times lookup size: 4 * 8 = 32.
  EXPECT_EQ(computations[0]->dim(), 32u);
  opOf<tovel::LayerNorm>(computations[1]);
  opOf<tovel::Activation<tovel::ReluImpl>>(computations[2]);
  EXPECT_FALSE(
      opOf<tovel::FullyConnected>(computations[3])->kernel()->useBias());
  opOf<tovel::Activation<tovel::TanhImpl>>(computations[4]);
  auto out = opOf<tovel::FullyConnected>(computations[5]);
  // The out node leaves use_bias out, and the default is true. The hidden node above sets it to
  // false explicitly.
  EXPECT_TRUE(out->kernel()->useBias());
  // The activation node between the two layers keeps the width, so the 24 of hidden arrives
  // unchanged.
  EXPECT_EQ(out->kernel()->inputDim(), 24u);

  ASSERT_EQ(model->losses().size(), 1u);
  EXPECT_TRUE(
      std::dynamic_pointer_cast<tovel::BinaryCrossEntropy>(model->losses()[0]));
  EXPECT_EQ(model->labelDims(), std::vector<uint32_t>{5});
}

TEST(ModelConfig, LaterNodeOfTheSameNameWins) {
  json config = baseConfig();
  // Nodes are built in array order and a name refers to the latest node built under it. The second
  // out therefore connects to the second hidden of width 7, and the output name resolves to the
  // out of width 3.
  config["nodes"].push_back({{"name", "hidden"},
                             {"type", "embedding"},
                             {"dim", 7},
                             {"activation", "tanh"},
                             {"predecessor", "x"}});
  config["nodes"].push_back({{"name", "out"},
                             {"type", "fully_connected"},
                             {"dim", 3},
                             {"sparsity", 1.0},
                             {"activation", "softmax"},
                             {"predecessor", "hidden"}});
  auto model = build(config);
  EXPECT_EQ(model->outputs().at(0)->dim(), 3u);
  EXPECT_EQ(model->outputs().at(0)->inputs().at(0)->dim(), 7u);
  EXPECT_TRUE(std::dynamic_pointer_cast<tovel::CategoricalCrossEntropy>(
      model->losses()[0]));
}

TEST(ModelConfig, MachAddsADocumentIdLabel) {
  EXPECT_EQ(build(baseConfig(), {}, false)->labelDims(),
            std::vector<uint32_t>{10});
  // The added label comes after the ordinary one and has the largest uint32_t as its dimension, so
  // the order within the vector matters.
  EXPECT_EQ(build(baseConfig(), {}, true)->labelDims(),
            (std::vector<uint32_t>{10, std::numeric_limits<uint32_t>::max()}));
}

TEST(ModelConfig, UserParameterReferences) {
  json config = baseConfig();
  // With param_options the user's value is a string that selects an entry, so the size "large"
  // gives 1024.
  config["nodes"][0]["dim"] = {
      {"param_name", "size"},
      {"param_options",
       {{"small", 128}, {"large", 1024}, {"odd", 2.9}, {"yes", true}}}};
  // Without param_options the user's value is used directly and must already have the type the
  // field needs, here a string and, for sparsity, a float.
  config["nodes"][0]["activation"] = {{"param_name", "act"}};
  config["nodes"][1]["sparsity"] = {{"param_name", "sparsity"}};
  config["nodes"][1]["use_bias"] = {{"param_name", "bias"},
                                    {"param_options", {{"off", false}}}};

  OptionMap params{{"size", std::string("large")},
                   {"act", std::string("tanh")},
                   {"sparsity", 0.5f},
                   {"bias", std::string("off")}};
  auto model = build(config, params);
  auto hidden = model->outputs().at(0)->inputs().at(0);
  EXPECT_EQ(hidden->dim(), 1024u);
  EXPECT_EQ(opOf<tovel::Embedding>(hidden)->activation(),
            tovel::ActivationFunction::Tanh);
  auto out = opOf<tovel::FullyConnected>(model->outputs().at(0));
  EXPECT_FLOAT_EQ(out->kernel()->sparsity(), 0.5f);
  EXPECT_FALSE(out->kernel()->useBias());

  // Options convert as the JSON library does: a fraction is cut off.
  params.set("size", std::string("odd"));
  EXPECT_EQ(build(config, params)->outputs().at(0)->inputs().at(0)->dim(), 2u);
  params.set("size", std::string("yes"));
  // Setting the same name again replaces the earlier choice. The boolean true converts to 1,
  // although a literal dimension has to be written as an integer.
  EXPECT_EQ(build(config, params)->outputs().at(0)->inputs().at(0)->dim(), 1u);
}

TEST(ModelConfig, SamplingConfigForms) {
  json node = {{"dim", 1000}, {"sparsity", 0.1}};
  // A missing key means no explicit sampling, reported as a null pointer. A node that is not even
  // an object gives the same result and does not raise.
  EXPECT_EQ(getSamplingConfig(node, {}), nullptr);
  EXPECT_EQ(getSamplingConfig(json::array(), {}), nullptr);

  node["sampling_config"] = "random";
  EXPECT_TRUE(std::dynamic_pointer_cast<tovel::RandomSamplingConfig>(
      getSamplingConfig(node, {})));

  node["sampling_config"] = "experimental_autotune";
  auto autotuned = std::dynamic_pointer_cast<tovel::DWTASamplingConfig>(
      getSamplingConfig(node, {}));
  // The autotuner gets its inputs from the node's own dim and sparsity, so the expected
  // configuration is computed from the same 1000 and 0.1.
  auto expected = tovel::DWTASamplingConfig::experimentalAutotune(1000, 0.1f);
  ASSERT_TRUE(autotuned);
  EXPECT_EQ(autotuned->numTables(), expected->numTables());
  EXPECT_EQ(autotuned->binsize(), expected->binsize());

  // The six values are all different, so swapping two fields while reading them would be noticed.
  node["sampling_config"] = {{"num_tables", 3},      {"hashes_per_table", 2},
                             {"range_pow", 6},       {"binsize", 8},
                             {"reservoir_size", 32}, {"permutations", 4}};
  auto dwta = std::dynamic_pointer_cast<tovel::DWTASamplingConfig>(
      getSamplingConfig(node, {}));
  ASSERT_TRUE(dwta);
  EXPECT_EQ(dwta->numTables(), 3u);
  EXPECT_EQ(dwta->hashesPerTable(), 2u);
  EXPECT_EQ(dwta->rangePow(), 6u);
  EXPECT_EQ(dwta->binsize(), 8u);
  EXPECT_EQ(dwta->reservoirSize(), 32u);
  EXPECT_EQ(dwta->permutations(), std::optional<uint32_t>(4));
}

TEST(ModelConfig, Refusals) {
  // Turns an edit into a test case. Each run starts from a fresh base configuration, so edits do
  // not add up. All cases share the same user parameters: n is the integer 5, and choice is the
  // string "c", used to select from param_options.
  auto with = [](auto change) {
    return [change] {
      json config = baseConfig();
      change(config);
      build(config, OptionMap{{"n", 5u}, {"choice", std::string("c")}});
    };
  };
  // These JSON pointers address the output layer and the embedding inside the configuration, so
  // c[fc] stands for the node itself.
  const auto fc = "/nodes/1"_json_pointer;
  const auto emb = "/nodes/0"_json_pointer;
  const std::string notLiteral =
      "Expected an object containing the user input parameter name if "
      "parameter '";
  const std::string rangeText = "' to be an integer from 0 to 4294967295.";
  const std::string samplingText =
      "Parameter 'sampling_config' must be a string 'random' indicating "
      "random sampling is used, or a string 'experimental_autotune' "
      "indicating experimental DWTA autotuner is used, or an object "
      "providing sampling parameters.";

  // Literals must have the exact JSON type: sparsity needs a floating-point number, dim an
  // integer, use_bias a boolean and activation a string. Anything else is taken for a parameter
  // reference, which must be an object, hence the wording of the first four messages.
  expectMessages<std::invalid_argument>({
      {with([&](json& c) { c[fc]["sparsity"] = 1; }),
       notLiteral + "sparsity' is not specified as a literal."},
      {with([&](json& c) { c[fc]["dim"] = 64.0; }),
       notLiteral + "dim' is not specified as a literal."},
      {with([&](json& c) { c[fc]["use_bias"] = 1; }),
       notLiteral + "use_bias' is not specified as a literal."},
      {with([&](json& c) { c[emb]["activation"] = 3; }),
       notLiteral + "activation' is not specified as a literal."},
      {with([&](json& c) { c[fc]["dim"] = -1; }), "Expected 'dim" + rangeText},
      {with([&](json& c) { c[fc]["dim"] = 4294967296ull; }),
       "Expected 'dim" + rangeText},
      {with([&](json& c) {
         // The range check also applies to values picked from param_options, not just to literals.
         // The choice "c" selects -3 here.
         c[fc]["dim"] = {{"param_name", "choice"},
                         {"param_options", {{"c", -3}}}};
       }),
       "Expected 'dim" + rangeText},
      {with([&](json& c) {
         // The same holds for a floating-point entry: 5e9 is above 4294967295 and is refused
         // rather than wrapped.
         c[fc]["dim"] = {{"param_name", "choice"},
                         {"param_options", {{"c", 5e9}}}};
       }),
       "Expected 'dim" + rangeText},
      {with([&](json& c) { c[fc].erase("sparsity"); }),
       "Expect object to contain key 'sparsity'."},
      {with([&](json& c) {
         c[fc]["dim"] = {{"param_name", "missing"}};
       }),
       "No value specified for parameter 'missing'."},
      {with([&](json& c) {
         // The parameter n holds an integer, and a user value is not converted to the float that
         // sparsity needs.
         c[fc]["sparsity"] = {{"param_name", "n"}};
       }),
       "Expected parameter 'n' to have type float."},
      {with([&](json& c) {
         c[fc]["dim"] = {{"name", "n"}};
       }),
       "Expect object to contain key 'param_name'."},
      {with([&](json& c) {
         // The user chose "c", but only a and b are offered, so the lookup in the options fails
         // under the chosen name.
         c[fc]["dim"] = {{"param_name", "choice"},
                         {"param_options", {{"a", 1}, {"b", 2}}}};
       }),
       "Expect object to contain key 'c'."},
      {with([&](json& c) {
         c[fc]["dim"] = {{"param_name", "choice"}, {"param_options", 3}};
       }),
       "Expected 'param_options' to be an object."},
      {with([&](json& c) { c["loss"] = "categorical_cross_entropy"; }),
       "Invalid loss function 'categorical_cross_entropy' provided in model "
       "config."},
      {with([&](json& c) { c["loss"] = 3; }),
       "Expected 'loss' to be a string."},
      {with([&](json& c) { c[fc]["type"] = "Fully_Connected"; }),
       "Found unsupported node type 'Fully_Connected'."},
      {with([&](json& c) {
         // The message shows the name in lower case because it is converted before matching. The
         // new node is not the output, yet it still fails, since nodes are built whether or not
         // the output uses them.
         c["nodes"].push_back({{"name", "a"},
                               {"type", "activation"},
                               {"activation", "Sigmoid"},
                               {"predecessor", "out"}});
       }),
       "Invalid activation type 'sigmoid'. Please use 'relu' or 'tanh'."},
      {with([&](json& c) {
         // An activation node takes only a literal string. The parameter reference that a layer
         // accepts for its own activation is refused here.
         c["nodes"].push_back({{"name", "a"},
                               {"type", "activation"},
                               {"activation", {{"param_name", "n"}}},
                               {"predecessor", "out"}});
       }),
       "Expected 'activation' to be a string."},
      {with([&](json& c) { c[fc]["predecessor"] = "nowhere"; }),
       "Could not find node 'nowhere'."},
      {with([&](json& c) { c["output"] = "nowhere"; }),
       "Could not find node 'nowhere'."},
      {with([&](json& c) { c["nodes"].push_back(3); }),
       "Node config must be an json object."},
      {with([&](json& c) { c["nodes"] = json::object(); }),
       "Expected 'nodes' to be an array."},
      {with([&](json& c) {
         // The initializer list becomes an array of two names, while only one input dimension is
         // passed.
         c["inputs"] = {"x", "y"};
       }),
       "Expected inputs to be an array of input names of equal size to the "
       "number of input dims provided to the model."},
      {with([&](json& c) { c["inputs"] = {1}; }),
       "Expect inputs to be an array of strings."},
      {with([&](json& c) { c[fc]["sampling_config"] = "dwta"; }), samplingText},
      {with([&](json& c) { c[fc]["sampling_config"] = 4; }), samplingText},
      {with([&](json& c) {
         // An object here is read as the sampling parameters themselves and not as a user
         // parameter reference, so the first missing field is what gets reported.
         c[fc]["sampling_config"] = {{"param_name", "n"}};
       }),
       "Expect object to contain key 'num_tables'."},
      {[] { buildModelFromJson(json::array(), {}, {100}, false); },
       "Expect object to contain key 'inputs'."},
  });

  // An unknown output is reported only after every node has been built.
  json late = baseConfig();
  late["output"] = "nowhere";
  late["nodes"].push_back(3);
  // Both mistakes are present, and the message about the bad node shows which one is met first.
  EXPECT_EQ(errorOf([&] { build(late); }),
            "Node config must be an json object.");

  // A "param_options" entry of the wrong JSON type fails with the JSON
  // library's own type error.
  json typed = baseConfig();
  typed[fc]["dim"] = {{"param_name", "choice"},
                      {"param_options", {{"c", "many"}}}};
  // The library's type_error does not derive from std::invalid_argument, so this case cannot join
  // the table above.
  EXPECT_THROW(build(typed, OptionMap{{"choice", std::string("c")}}),
               json::type_error);
  EXPECT_NE(errorOf([&] {
              build(typed, OptionMap{{"choice", std::string("c")}});
            }).find("type must be number, but is string"),
            std::string::npos);
}

TEST(FlashIndexConfig, HashFunctionsAndReservoir) {
  // The upper-case name shows that hash functions are matched without regard to case. Leaving out
  // reservoir_size gives a table without a reservoir limit, seen as nullopt below.
  json config = {{"num_tables", 4},
                 {"hashes_per_table", 2},
                 {"range", 1000},
                 {"hash_fn", "MINHASH"}};
  auto index = flashIndexFromJson(config, {});
  EXPECT_TRUE(
      std::dynamic_pointer_cast<hashing::MinHash>(index->hashFunction()));
  EXPECT_EQ(index->hashFunction()->getNumTables(), 4u);
  EXPECT_EQ(index->hashTable()->reservoirSize(), std::nullopt);

  // Both fields may also refer to user parameters. The referenced hash name is matched without
  // regard to case too.
  config["hash_fn"] = {{"param_name", "fn"}};
  config["reservoir_size"] = {{"param_name", "reservoir"}};
  index = flashIndexFromJson(
      config,
      OptionMap{{"fn", std::string("densifiedMinHash")}, {"reservoir", 64u}});
  EXPECT_TRUE(std::dynamic_pointer_cast<hashing::DensifiedMinHash>(
      index->hashFunction()));
  EXPECT_EQ(index->hashTable()->reservoirSize(), std::optional<uint64_t>(64));

  // The seed comes from the process-wide generator.
  setSeed(9);
  // Resetting the generator to the same seed before each call makes both functions draw the same
  // values, so they must hash alike.
  auto a = makeHashFunction("minhash", 2, 2, 100);
  setSeed(9);
  auto b = makeHashFunction("minhash", 2, 2, 100);
  std::vector<uint32_t> ids = {3, 17, 40};
  std::vector<float> values(3, 1.0f);
  // Two slots are enough, because the function writes one hash for each of its two tables.
  std::vector<uint32_t> ha(2), hb(2);
  a->hashSingleSparse(ids.data(), values.data(), 3, ha.data());
  b->hashSingleSparse(ids.data(), values.data(), 3, hb.data());
  EXPECT_EQ(ha, hb);

  // The configuration still refers to the reservoir parameter set above, so that value is supplied
  // to leave the hash name as the only error.
  config["hash_fn"] = "SRP";
  try {
    flashIndexFromJson(config, OptionMap{{"reservoir", 64u}});
    FAIL();
  } catch (const exceptions::NotImplemented& e) {
    EXPECT_STREQ(e.what(),
                 "Function not yet implemented: Unsupported Hash Function. "
                 "Supported Hash Functions: DensifiedMinHash, MinHash.");
  }
}

// A configured network with an explicit DWTA sampling object learns a token
// task through the engine's training passes.
TEST(ModelConfig, ConfiguredSparseNetworkTrains) {
  // The vocabulary is split into one block of 15 tokens per class: 32 * 15 = 480. Changing one of
  // these numbers means changing the factor 15 in the batch function as well.
  constexpr uint32_t kVocab = 480, kClasses = 32, kBatch = 64;
  json config = baseConfig();
  config["nodes"][0]["dim"] = 64;
  config["nodes"][1]["dim"] = kClasses;
  // A quarter of the 32 output neurons, that is 8, are active in a sparse pass, so training
  // depends on the sampler choosing useful ones.
  config["nodes"][1]["sparsity"] = 0.25;
  config["nodes"][1]["sampling_config"] = {
      {"num_tables", 16}, {"hashes_per_table", 2}, {"range_pow", 6},
      {"binsize", 8},     {"reservoir_size", 32},  {"permutations", 2}};
  setSeed(3);
  auto model = buildModelFromJson(config, {}, {kVocab}, false);
  // The explicit sampling object must lead to a hash-based neuron index. The cast gives null for
  // another kind of index, and the table count shows that the configured values arrived.
  auto index = std::dynamic_pointer_cast<tovel::LshIndex>(
      opOf<tovel::FullyConnected>(model->outputs().at(0))
          ->kernel()
          ->neuronIndex());
  ASSERT_TRUE(index);
  EXPECT_EQ(index->hashFn()->getNumTables(), 16u);

  // The thread count outlives the test, so it is saved here and put back before the final check.
  int threads = omp_get_max_threads();
  omp_set_num_threads(2);
  Mt19937 gen(5);
  // Fills cls with the true class of each row and returns the inputs with their labels. Each row
  // has two tokens from the block of its class: class 3 draws from 45 to 59, and the highest
  // possible token is 31 * 15 + 14 = 479, the last valid id.
  auto batch = [&](std::vector<uint32_t>& cls) {
    std::vector<uint32_t> ids;
    std::vector<float> ones(kBatch * 2, 1.0f);
    std::vector<float> label_values(kBatch, 1.0f);
    // The caller reuses one vector for all batches, so old classes must go or cls[i] would no
    // longer belong to row i.
    cls.clear();
    for (uint32_t i = 0; i < kBatch; i++) {
      uint32_t c = uniformBelow(gen, kClasses);
      cls.push_back(c);
      ids.push_back(c * 15 + uniformBelow(gen, 15));
      ids.push_back(c * 15 + uniformBelow(gen, 15));
    }
    return std::make_pair(
        tovel::Tensor::fromArray(ids.data(), ones.data(), kBatch, kVocab, 2,
                                 false),
        // Sparse labels: a sparse output layer keeps its label neurons active.
        tovel::Tensor::fromArray(cls.data(), label_values.data(), kBatch,
                                 kClasses, 1, false));
  };
  std::vector<uint32_t> cls;
  for (int step = 0; step < 150; step++) {
    auto [x, y] = batch(cls);
    // The training pass comes first and the parameter update follows it, once per batch.
    model->trainOnBatch({x}, {y});
    model->updateParameters(0.01f);
  }
  uint32_t correct = 0, total = 0;
  for (int b = 0; b < 4; b++) {
    auto [x, y] = batch(cls);
    // Evaluation runs without sparsity so that all 32 classes compete. The true class cannot be
    // missed because the sampler left it out.
    auto out = model->forward({x}, /* use_sparsity= */ false).at(0);
    for (uint32_t i = 0; i < kBatch; i++, total++) {
      correct += out->getVector(i).getHighestActivationId() == cls[i];
    }
  }
  omp_set_num_threads(threads);
  // Four batches of 64 give 256 rows, so at least 231 must be right: 230 / 256 is about 0.898 and
  // 231 / 256 about 0.902.
  EXPECT_GT(static_cast<float>(correct) / total, 0.9f) << correct;
}

// The key is a setting: the default unless the environment names another.
TEST(ConfigScrambleKey, SettingReplacesTheDefaultKey) {
  const std::string text = "{\"nodes\": []}";
  const std::string with_default = scrambleText(text);
  // The length tests above rely on this default size of 100 bytes.
  ASSERT_EQ(configScrambleKey().size(), 100u);

  ::setenv(kScrambleKeySetting, "0102ff", 1);
  // The setting is read as hexadecimal, two digits per byte, and the key takes its length from it:
  // six digits give three bytes.
  EXPECT_EQ(configScrambleKey(), (std::vector<uint8_t>{0x01, 0x02, 0xff}));
  std::string scrambled = scrambleText(text);
  EXPECT_NE(scrambled, with_default);
  // With a three-byte key, index 3 wraps round to the first key byte, 0x01. That the change takes
  // effect at once shows that the key is looked up again after the environment changes.
  EXPECT_EQ(static_cast<uint8_t>(scrambled[3]),
            static_cast<uint8_t>(text[3]) ^ 0x01);
  EXPECT_EQ(scrambleText(scrambled), text);
  // The first value has an odd number of digits, the second has no valid digit, and in the third
  // only the second digit is wrong, so both halves of a pair have to be checked.
  for (const char* bad : {"abc", "zz", "0g"}) {
    ::setenv(kScrambleKeySetting, bad, 1);
    EXPECT_THROW(configScrambleKey(), std::invalid_argument) << bad;
  }
  ::unsetenv(kScrambleKeySetting);
  // Once the variable is removed the default applies again, so tests that run later in this
  // process are not affected.
  EXPECT_EQ(scrambleText(text), with_default);
}

}  // namespace
}  // namespace velmora::automl::ovex

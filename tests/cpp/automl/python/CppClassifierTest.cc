// The standalone classifier: which networks it accepts, how it decides, the
// file the classification backend exports, and a native program that loads
// that file without the interpreter and agrees with the backend.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/CppClassifier.h>
#include <velmora/automl/ovex/BackendNetworks.h>
#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/ops/Embedding.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/dataset/FileDataSource.h>

#include <gtest/gtest.h>
#include <pybind11/numpy.h>
#include <cereal/types/optional.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "automl/python/OVEXFixture.h"
#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;

// The constructor, the backend's export and load() must all refuse a wrong network with this same
// text.
const char* const kArchitecture =
    "Model architecture is not compatible for use with CppClassifier.";

// sigmoid_bce switches the output layer and loss away from the softmax form, which gives a network
// that the classifier must refuse even though its layers are otherwise the same.
tovel::ModelPtr classifierModel(uint32_t classes, bool sigmoid_bce = false) {
  return defaultModel(5000, 8, classes, sigmoid_bce, false, true, true, false,
                      false);
}

// Input -> Embedding -> FullyConnected -> FullyConnected.
tovel::ModelPtr twoLayerModel() {
  // The middle layer is the one part too many: the accepted form has a single fully connected
  // layer after the embedding.
  auto input = tovel::Input::make(5000);
  auto hidden = tovel::Embedding::make(8, 5000, "relu", true)->apply(input);
  auto middle = tovel::FullyConnected::make(8, 8, 1.0f, "relu")->apply(hidden);
  auto output =
      tovel::FullyConnected::make(3, 8, 1.0f, "softmax")->apply(middle);
  auto labels = tovel::Input::make(3);
  return tovel::Model::make(
      {input}, {output},
      {tovel::CategoricalCrossEntropy::make(output, labels)});
}

// The output layer answers every row with softmax(logits).
void fixOutputs(const tovel::ModelPtr& model,
                const std::vector<float>& logits) {
  // With all weights at zero the input no longer matters and the biases alone reach the softmax.
  // Biases log(0.7) and log(0.3) thus give activations of 0.7 and 0.3. The output op must be a
  // FullyConnected, and logits needs one value per output, since both setters take bare pointers
  // without a length.
  auto fc = std::dynamic_pointer_cast<tovel::FullyConnected>(
      model->outputs().front()->op());
  std::vector<float> zeros(logits.size() * fc->inputDim(), 0.0f);
  fc->setWeights(zeros.data());
  fc->setBiases(logits.data());
}

// The file a writer without the checks makes.
std::string uncheckedFile(const FeaturizerPtr& featurizer,
                          const tovel::ModelPtr& model,
                          std::optional<float> threshold) {
  // The order is the file's layout: featurizer, model id, model fields, threshold. Writing the
  // parts by hand avoids the CppClassifier constructor, which would refuse these networks before
  // any file existed.
  std::ostringstream bytes;
  ar::BinaryOutputArchive archive(bytes);
  archive(featurizer);
  uint32_t id = archive.registerSharedPointer(model);
  archive(id);
  model->saveFields(archive, false);
  archive(threshold);
  return bytes.str();
}

// Binary mode and the raw buffer iterator keep every byte, whitespace included. A file that cannot
// be opened gives an empty string.
std::string readBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(CppClassifier, AcceptsOnlyTheSimplestNetwork) {
  python::testing::startInterpreter();
  auto featurizer = makeBackend(false).featurizer();
  expectMessages<std::invalid_argument>({
      {[&] { CppClassifier(featurizer, twoLayerModel(), std::nullopt); },
       kArchitecture},
      {[&] { CppClassifier(featurizer, classifierModel(2, true), 0.5f); },
       kArchitecture},
      {[&] { CppClassifier(featurizer, classifierModel(3), 0.5f); },
       "Binary classifier must have output dim=2."},
  });
  // The same three-class network that was refused with a threshold is accepted without one, so the
  // limit to two outputs belongs to the threshold. The check is that nothing throws.
  CppClassifier(featurizer, classifierModel(3), std::nullopt);
}

TEST(CppClassifier, ThresholdAndArgMax) {
  python::testing::startInterpreter();
  auto featurizer = makeBackend(false).featurizer();
  // The words of the row have no effect on the results, because fixOutputs makes the network
  // answer every row alike.
  MapInput row = {{"text", "f1 key2"}};

  auto binary = classifierModel(2);
  // Class 1 gets 0.3, which is below the threshold of 0.5, so the answer is 0.
  fixOutputs(binary, {std::log(0.7f), std::log(0.3f)});
  EXPECT_EQ(CppClassifier(featurizer, binary, 0.5f).predict(row), 0u);
  // Equal logits give 0.5 for both classes. The activation equals the threshold, so class 1 is
  // predicted, and the next float above 0.5 turns it back to 0. A plain arg max would not react to
  // that change.
  fixOutputs(binary, {0.0f, 0.0f});
  EXPECT_EQ(CppClassifier(featurizer, binary, 0.5f).predict(row), 1u);
  EXPECT_EQ(CppClassifier(featurizer, binary, std::nextafter(0.5f, 1.0f))
                .predict(row),
            0u);

  auto three = classifierModel(3);
  // Classes 1 and 2 tie at 0.4, and the lower id must win.
  fixOutputs(three, {std::log(0.2f), std::log(0.4f), std::log(0.4f)});
  EXPECT_EQ(CppClassifier(featurizer, three, std::nullopt).predict(row), 1u);
}

TEST(CppClassifier, NativeProgramAgreesWithTheBackend) {
  python::testing::startInterpreter();
  auto backend = makeBackend(false);
  auto train = std::make_shared<dataset::FileDataSource>(
      writeFile("cpp-train.csv", labelledRows(2000, 3)));
  TrainOptions options;
  options.batch_size = 64;
  options.verbose = false;
  backend.train(train, 0.01f, 2, {}, nullptr, {}, {}, options, nullptr,
                py::dict());

  // The empty file only provides a path, which the export then overwrites.
  auto model_path = writeFile("exported.bin", "");
  backend.saveCppClassifier(model_path);

  // The fixed seed gives the same 1000 rows on each run. Each text goes both into the batch for
  // the backend and into the table for the program, in the same order, so the predictions can be
  // compared by position.
  std::mt19937 gen(17);
  MapInputBatch rows;
  std::string table = "text\n";
  for (int i = 0; i < 1000; i++) {
    std::string text = "f" + std::to_string(gen() % 20) + " key" +
                       std::to_string(gen() % 4) + " f" +
                       std::to_string(gen() % 20);
    rows.push_back({{"text", text}});
    table += text + "\n";
  }
  auto rows_path = writeFile("rows.tsv", table);
  auto out_path = writeFile("predictions.txt", "");
  // The program runs as a separate process, and the shell sends its standard output to out_path.
  // Anything it printed there besides ids would break the reading below.
  std::string command = std::string(VELMORA_TEST_TOOLS_DIR) +
                        "/predict_cpp_classifier " + model_path + " " +
                        rows_path + " > " + out_path;
  // An assertion that stops the test, since after a failed run the output file holds nothing worth
  // comparing.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  auto expected = backend.predictBatch(rows, false, true, std::nullopt)
                      .cast<std::vector<uint32_t>>();
  std::ifstream out(out_path);
  std::vector<uint32_t> native;
  // Reads ids until the end or the first word that is not a number. The vectors are compared
  // whole, so a missing or extra prediction fails as well as a wrong one.
  for (uint32_t id; out >> id;) {
    native.push_back(id);
  }
  EXPECT_EQ(native, expected);
}

TEST(CppClassifier, ExportAndLoadRefusals) {
  python::testing::startInterpreter();
  // Creating and removing the file leaves a path in the test's directory at which nothing exists.
  // Both the export check and the last load below rely on that.
  auto path = writeFile("refused.bin", "");
  std::filesystem::remove(path);
  auto bce = makeBackend(true, std::nullopt, {{"sigmoid_bce", true}});
  expectMessages<std::invalid_argument>({
      {[&] { bce.saveCppClassifier(path); }, kArchitecture},
  });
  // A refused export must not leave an empty or partial file behind, so the check has to come
  // before the output is opened.
  EXPECT_FALSE(std::filesystem::exists(path));

  auto featurizer = makeBackend(false).featurizer();
  auto deep = writeFile("deep.bin", "");
  auto three = writeFile("three.bin", "");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // load() reads them.
  std::ofstream(deep, std::ios::binary)
      << uncheckedFile(featurizer, twoLayerModel(), std::nullopt);
  std::ofstream(three, std::ios::binary)
      << uncheckedFile(featurizer, classifierModel(3), 0.5f);
  // The files themselves are complete, so it is the network checks that must fail: load() has to
  // apply the same rules as the constructor.
  expectMessages<std::invalid_argument>({
      {[&] { CppClassifier::load(deep); }, kArchitecture},
      {[&] { CppClassifier::load(three); },
       "Binary classifier must have output dim=2."},
  });
  expectMessages<std::runtime_error>({
      {[&] { CppClassifier::load(path); },
       "Unable to open input file '" + path + "'"},
  });
}

TEST(CppClassifier, SavedFileAndTruncations) {
  python::testing::startInterpreter();
  auto featurizer = makeBackend(false).featurizer();
  auto model = classifierModel(2);
  CppClassifier classifier(featurizer, model, 0.25f);
  auto path = writeFile("binary.bin", "");
  classifier.save(path);
  auto bytes = readBytes(path);

  // The threshold closes the file: present (0), then the float.
  ASSERT_GT(bytes.size(), 5u);
  // The last five bytes are the flag and a four-byte float. The flag says whether the value is
  // missing, so 0 means that a threshold follows.
  EXPECT_EQ(bytes[bytes.size() - 5], 0);
  float stored;
  std::memcpy(&stored, bytes.data() + bytes.size() - 4, 4);
  EXPECT_EQ(stored, 0.25f);
  // Without a threshold no float follows, and the flag 1 is itself the last byte of the file.
  CppClassifier without(featurizer, model, std::nullopt);
  without.save(path);
  EXPECT_EQ(readBytes(path).back(), 1);

  MapInputBatch rows = {{{"text", "f1 key0"}}, {{"text", "f2 key3 f9"}}};
  // The path now holds the file without a threshold, so the classifier is saved again before
  // loading.
  classifier.save(path);
  auto loaded = CppClassifier::load(path);
  for (const auto& row : rows) {
    EXPECT_EQ(loaded->predict(row), classifier.predict(row));
  }

  // The length of the featurizer's own stream serves as a guide to where the model part begins, so
  // that the cuts below fall in different parts of the file.
  std::ostringstream featurizer_bytes;
  featurizer->saveStream(featurizer_bytes);
  size_t f = featurizer_bytes.str().size();
  size_t n = bytes.size();
  auto cut = writeFile("cut.bin", "");
  // Near the end, n - 1 leaves three of the float's four bytes, n - 5 stops just before the flag,
  // and n - 6 also takes the last byte of the model. Each cut must throw and never load with a
  // threshold silently missing.
  for (size_t length : {size_t{0}, size_t{3}, f / 2, f, f + 2, f + 4, f + 8,
                        f + 30, (f + n) / 2, n - 6, n - 5, n - 1}) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc)
        << bytes.substr(0, length);
    EXPECT_ANY_THROW(CppClassifier::load(cut)) << "length " << length;
  }
}

}  // namespace
}  // namespace velmora::automl::ovex

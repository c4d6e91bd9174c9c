// Builds a small model through the installed headers and library, trains it
// one batch, and reloads it from a byte stream: the op and loss types it
// reads back are registered inside the shared library. Also writes a model
// configuration file, which only a C++ program can make, and reads it back.

#include <velmora/automl/ovex/ConfigFile.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora::tovel;

int main() {
  auto input = Input::make(4);
  auto label = Input::make(3);
  auto output = FullyConnected::make(3, 4, 1.0f, "softmax")->apply(input);
  auto model = Model::make({input}, {output},
                           {CategoricalCrossEntropy::make(output, label)});

  std::vector<float> x = {1, 0, 0, 1, 0, 1, 1, 0};
  std::vector<uint32_t> y = {2, 0};
  std::vector<float> ones = {1, 1};
  auto xs = Tensor::fromArray(nullptr, x.data(), 2, 4, 4, false);
  auto ys = Tensor::fromArray(y.data(), ones.data(), 2, 3, 1, false);
  model->trainOnBatch({xs}, {ys});
  model->updateParameters(0.01f);

  std::stringstream bytes;
  model->saveStream(bytes);
  auto loaded = Model::loadStream(bytes);
  if (loaded->ops().size() != model->ops().size()) {
    std::puts("reloaded model differs");
    return 1;
  }

  const std::string config = R"({"inputs": ["text"], "nodes": [], "output": "text",
                                  "loss": "CategoricalCrossEntropyLoss"})";
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("velmora-consumer-" + std::to_string(::getpid()) + ".config"))
          .string();
  velmora::automl::ovex::saveJsonFile(config, path);
  const bool same = velmora::automl::ovex::loadJsonFile(path) == config;
  std::filesystem::remove(path);
  if (!same) {
    std::puts("configuration file reads back differently");
    return 1;
  }
  std::puts("consumer: ok");
  return 0;
}

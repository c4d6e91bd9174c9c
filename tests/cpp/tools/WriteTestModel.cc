// Writes a model file for the Python tests and the gradient benchmark, which
// cannot build models themselves: Python has no way to make a Model.
//
//   write_test_model PATH                    a small model: dense ReLU layer,
//                                            layer norm, sparse softmax layer
//   write_test_model PATH IN HIDDEN OUT      input -> HIDDEN ReLU -> OUT
//   softmax

#include <velmora/core/Adam.h>
#include <velmora/core/ComparativeLoss.h>
#include <velmora/core/Input.h>
#include <velmora/core/Model.h>
#include <velmora/core/ops/FullyConnected.h>
#include <velmora/core/ops/LayerNorm.h>
#include <velmora/utils/Random.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace {

using namespace velmora::tovel;

uint32_t parseDim(const char* text) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value == 0 || value > 1000000) {
    throw std::invalid_argument(std::string("bad dimension '") + text + "'");
  }
  return static_cast<uint32_t>(value);
}

ModelPtr smallModel() {
  auto input = Input::make(50);
  auto hidden = FullyConnected::make(32, 50, 1.0f, "relu")->apply(input);
  auto normed = LayerNorm::make()->apply(hidden);
  auto output = FullyConnected::make(40, 32, 0.25f, "softmax")->apply(normed);
  auto labels = Input::make(40);
  return Model::make({input}, {output},
                     {CategoricalCrossEntropy::make(output, labels)});
}

ModelPtr denseModel(uint32_t in, uint32_t hidden_dim, uint32_t out) {
  auto input = Input::make(in);
  auto hidden =
      FullyConnected::make(hidden_dim, in, 1.0f, "relu")->apply(input);
  auto output =
      FullyConnected::make(out, hidden_dim, 1.0f, "softmax")->apply(hidden);
  auto labels = Input::make(out);
  return Model::make({input}, {output},
                     {CategoricalCrossEntropy::make(output, labels)});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::cerr << "usage: " << argv[0] << " PATH [IN HIDDEN OUT]\n";
    return 2;
  }
  try {
    velmora::setSeed(7);
    auto model = argc == 2 ? smallModel()
                           : denseModel(parseDim(argv[2]), parseDim(argv[3]),
                                        parseDim(argv[4]));
    model->save(argv[1], /* save_metadata= */ false);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

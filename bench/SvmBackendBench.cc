// Trains the model builder's SVM-input backend on SVM files and reports its
// test accuracy and training time in one line, for svm_backend_bench.py to
// set beside scikit-learn's linear models on the same files. The backend
// returns Python objects, so the program runs an embedded interpreter.
//
//   bench_SvmBackendBench --train FILE --test FILE --classes N --dim D
//                         [--epochs 1] [--lr 0.001] [--batch-size 2048]
//                         [--hidden 512] [--threads 4]

#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/automl/python/OVEXSVMClassifier.h>
#include <velmora/dataset/FileDataSource.h>

#include <omp.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace velmora;
using namespace velmora::automl::ovex;

namespace {

struct Args {
  std::string train, test;
  uint32_t classes = 0, dim = 0;
  uint32_t epochs = 1;
  float lr = 0.001f;
  uint32_t batch_size = 2048;
  uint32_t hidden = 512;
  int threads = 4;
};

Args parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--train")
      args.train = value;
    else if (key == "--test")
      args.test = value;
    else if (key == "--classes")
      args.classes = std::stoul(value);
    else if (key == "--dim")
      args.dim = std::stoul(value);
    else if (key == "--epochs")
      args.epochs = std::stoul(value);
    else if (key == "--lr")
      args.lr = std::stof(value);
    else if (key == "--batch-size")
      args.batch_size = std::stoul(value);
    else if (key == "--hidden")
      args.hidden = std::stoul(value);
    else if (key == "--threads")
      args.threads = std::stoi(value);
    else
      throw std::invalid_argument("unknown argument " + key);
  }
  if (args.train.empty() || args.test.empty() || !args.classes || !args.dim) {
    throw std::invalid_argument("--train, --test, --classes, --dim required");
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parseArgs(argc, argv);
  omp_set_num_threads(args.threads);
  py::scoped_interpreter interpreter;

  OptionMap options;
  options.set("embedding_dimension", args.hidden);
  OVEXSVMClassifier backend(args.classes, args.dim, std::nullopt, options);

  TrainOptions train_options;
  train_options.batch_size = args.batch_size;
  train_options.verbose = false;
  auto start = std::chrono::steady_clock::now();
  backend.train(std::make_shared<dataset::FileDataSource>(args.train), args.lr,
                args.epochs, {}, nullptr, {}, {}, train_options, nullptr,
                py::dict());
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();

  auto metrics =
      backend
          .evaluate(std::make_shared<dataset::FileDataSource>(args.test),
                    {"categorical_accuracy"},
                    /* sparse_inference= */ false,
                    /* verbose= */ false, py::dict())
          .cast<py::dict>();
  double accuracy =
      metrics["val_categorical_accuracy"].cast<std::vector<double>>().back();
  std::printf("velmora_svm accuracy=%.4f train_seconds=%.2f\n", accuracy,
              seconds);
  return 0;
}

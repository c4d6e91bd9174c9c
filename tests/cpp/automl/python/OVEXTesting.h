#pragma once

// Front-object fixtures: scratch files in an embedded interpreter, a generated table of text,
// categorical and numerical columns, classification front objects over it,
// and a scripted backend that needs no network.

#include <velmora/automl/python/OVEX.h>
#include <velmora/dataset/FileDataSource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/python/ScratchModule.h"
#include "support/TempFiles.h"

namespace velmora::automl::ovex::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file),
          std::istreambuf_iterator<char>()};
}

inline const std::vector<std::string> kLabels = {"red", "green", "blue",
                                                 "gray"};

// Rows of four classes: the text holds the class's key word (one row in ten
// a random one), the colour agrees with the class three times in four, and
// the amount lies in the class's own tenth of 0..40.
inline std::string tableRows(uint32_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string csv = "text,colour,amount,label\n";
  for (uint32_t i = 0; i < rows; i++) {
    uint32_t label = gen() % 4;
    uint32_t key = gen() % 10 == 0 ? gen() % 4 : label;
    uint32_t colour = gen() % 4 == 0 ? gen() % 4 : label;
    std::string text;
    for (int w = 0; w < 4; w++) text += "f" + std::to_string(gen() % 20) + " ";
    text += "key" + std::to_string(key);
    double amount = label * 10.0 + (gen() % 1000) / 100.0;
    csv += text + ",c" + std::to_string(colour) + "," +
           std::to_string(amount) + "," + kLabels[label] + "\n";
  }
  return csv;
}

inline ColumnDataTypes tableTypes() {
  return {{"text", std::make_shared<TextDataType>()},
          {"colour", std::make_shared<CategoricalDataType>()},
          {"amount", std::make_shared<NumericalDataType>(
                         std::make_pair(0.0, 40.0))},
          {"label", std::make_shared<CategoricalDataType>()}};
}

// A classification front object over the table's columns.
inline std::shared_ptr<OVEX> classificationFront(
    OptionMap options = {}, uint32_t n_classes = 4,
    const std::optional<std::string>& model_config = std::nullopt) {
  if (!options.contains("embedding_dimension") && !model_config) {
    options.set("embedding_dimension", 32u);
  }
  if (!options.contains("input_dim")) {
    options.set("input_dim", 5000u);
  }
  return std::make_shared<OVEX>(tableTypes(), UserTemporalRelationships{},
                                "label", n_classes, /* integer_target= */ false,
                                "d", 0, ',', model_config, options);
}

inline TrainOptions quietOptions(uint64_t batch_size = 64) {
  TrainOptions options;
  options.batch_size = batch_size;
  options.verbose = false;
  return options;
}

// Scratch files removed after each test, in an embedded interpreter.
class OVEXFront : public velmora::testing::TempFiles {
 protected:
  void SetUp() override {
    python::testing::startInterpreter();
    TempFiles::SetUp();
  }

  std::string pathOf(const std::string& name) const {
    return (_dir / name).string();
  }

  dataset::DataSourcePtr tableSource(const std::string& name, uint32_t rows,
                                     uint32_t seed) {
    return std::make_shared<dataset::FileDataSource>(
        write(name, tableRows(rows, seed)));
  }
};

// A backend without a network whose calls can be made slow or failing; its
// tree names a type of the test's choosing.
class ScriptedBackend : public OVEXBackend {
 public:
  py::object train(const dataset::DataSourcePtr&, float, uint32_t,
                   const std::vector<std::string>&,
                   const dataset::DataSourcePtr&,
                   const std::vector<std::string>&,
                   const std::vector<CallbackPtr>&, TrainOptions,
                   const tovel::DistributedCommPtr&, const py::dict&) override {
    return run();
  }
  py::object trainBatch(const MapInputBatch&, float) override { return run(); }
  py::object evaluate(const dataset::DataSourcePtr&,
                      const std::vector<std::string>&, bool, bool,
                      const py::dict&) override {
    return run();
  }
  py::object predict(const MapInput&, bool, bool,
                     std::optional<uint32_t>) override {
    return run();
  }
  py::object predictBatch(const MapInputBatch&, bool, bool,
                          std::optional<uint32_t>) override {
    return run();
  }
  ar::ConstArchivePtr toArchive(bool) override {
    if (fail) {
      throw std::runtime_error("no archive");
    }
    auto map = ar::Map::make();
    map->set("type", ar::value(type));
    return map;
  }
  tovel::ModelPtr getModel() override { return nullptr; }

  bool fail = false;
  std::chrono::microseconds delay{0};
  std::string type = "ovex_classifier";

 private:
  py::object run() const {
    std::this_thread::sleep_for(delay);
    if (fail) {
      throw std::runtime_error("scripted failure");
    }
    return py::none();
  }
};

}  // namespace velmora::automl::ovex::testing

/*
 * Generates labelled text rows in which the word "key" plus the document id gives the label away,
 * and trains small MACH backends on them. Rows from keyRows go through csvSource into a temporary
 * file, trainMach feeds that file to a backend from makeMach, and topClass asks for the best
 * document. makeMach also starts the Python interpreter, which has to run before trainMach builds
 * its py::dict.
 */
#pragma once

// Small MACH backends over documents that each own one key word, for the
// index, feedback and multi-model tests.

#include <velmora/automl/python/OVEXMach.h>
#include <velmora/dataset/FileDataSource.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex::testing {

inline dataset::DataSourcePtr csvSource(const std::string& name,
                                        const std::string& text) {
  // The process id keeps test programs that run side by side apart. Within one process a repeated
  // name overwrites the earlier file, so sources in use together need different names.
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-mach-feedback-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / name).string();
  std::ofstream(path) << text;
  return std::make_shared<dataset::FileDataSource>(path);
}

// Document 7 may give "f12 f3 key7". Each call takes two numbers from the caller's generator, so
// the filler words depend on the calls before it.
inline std::string keyText(uint32_t doc, std::mt19937& gen) {
  std::string text;
  for (int w = 0; w < 2; w++) text += "f" + std::to_string(gen() % 40) + " ";
  return text + "key" + std::to_string(doc);
}

// rows_per_doc rows for every document first_id .. first_id + docs - 1.
inline std::string keyRows(uint32_t docs, uint32_t rows_per_doc,
                           uint32_t seed, uint32_t first_id = 0) {
  std::mt19937 gen(seed);
  std::string csv = "text,label\n";
  // The rows run in rounds over all documents: 3 documents, 2 rows each and first_id 10 give the
  // labels 10, 11, 12, 10, 11, 12.
  for (uint32_t r = 0; r < rows_per_doc; r++) {
    for (uint32_t d = first_id; d < first_id + docs; d++) {
      csv += keyText(d, gen) + "," + std::to_string(d) + "\n";
    }
  }
  return csv;
}

inline std::unique_ptr<OVEXMach> makeMach(uint32_t buckets, uint32_t hashes,
                                          OptionMap options = {},
                                          uint32_t input_dim = 20000) {
  python::testing::startInterpreter();
  TabularOptions tabular;
  tabular.input_dim = input_dim;
  options.set("extreme_output_dim", buckets);
  options.set("extreme_num_hashes", hashes);
  // The caller's embedding_dimension is kept, while buckets and hashes always come from the
  // arguments. The map was passed by value, so the caller's own copy stays as it was.
  if (!options.contains("embedding_dimension")) {
    options.set("embedding_dimension", uint32_t{64});
  }
  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>()},
                           {"label", std::make_shared<CategoricalDataType>()}};
  return std::make_unique<OVEXMach>(
      types, UserTemporalRelationships{}, "label",
      std::make_shared<CategoricalDataType>(), buckets, true, tabular,
      std::nullopt, options);
}

inline TrainOptions quietOptions(uint64_t batch_size = 64) {
  TrainOptions options;
  options.batch_size = batch_size;
  options.verbose = false;
  return options;
}

inline void trainMach(OVEXMach& backend, const dataset::DataSourcePtr& data,
                      uint32_t epochs, float learning_rate = 0.01f,
                      uint64_t batch_size = 64) {
  backend.train(data, learning_rate, epochs, {}, nullptr, {}, {},
                quietOptions(batch_size), nullptr, py::dict());
}

// The top class of the text, if any.
inline std::optional<uint32_t> topClass(OVEXMach& backend,
                                        const std::string& text) {
  // One row goes in, so at(0) is its result, with at most one entry for a top_k of 1. An empty
  // result becomes nullopt.
  auto prediction =
      backend.predictImpl({{{"text", text}}}, false, false, 1).at(0);
  if (prediction.empty()) return std::nullopt;
  return prediction.front().first;
}

}  // namespace velmora::automl::ovex::testing

/*
 * Generates seeded CSV text, writes it to a temporary file and builds a classifier whose "text"
 * and "label" columns match it. The label names, key words and class count have to stay in step
 * across these helpers.
 */
#pragma once

// Small classification backends and labelled CSV rows for the backend tests.

#include <velmora/automl/python/OVEXClassifier.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora::automl::ovex {

// The process id in the directory name keeps test processes running at once apart. Within one
// process a repeated name overwrites the earlier file.
inline std::string writeFile(const std::string& name, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-ovex-classifier-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / name).string();
  // The stream is a temporary, closed at the end of this statement, so the text is written out
  // before the path is returned.
  std::ofstream(path) << text;
  return path;
}

// Rows whose text holds one key word per class among filler words.
inline std::string labelledRows(uint32_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> labels = {"red", "green", "blue", "gray"};
  std::string csv = "text,label\n";
  for (uint32_t i = 0; i < rows; i++) {
    uint32_t label = gen() % 4;
    std::string text;
    for (int w = 0; w < 5; w++) text += "f" + std::to_string(gen() % 20) + " ";
    // Only the key word tells the class: label 2 gives five filler words, then "key2,blue".
    csv += text + "key" + std::to_string(label) + "," + labels[label] + "\n";
  }
  return csv;
}

inline OVEXClassifier makeBackend(bool integer_target,
                                  std::optional<char> delimiter = std::nullopt,
                                  OptionMap options = {}) {
  auto target = std::make_shared<CategoricalDataType>(delimiter);
  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>()},
                           {"label", target}};
  TabularOptions tabular;
  tabular.input_dim = 5000;
  options.set("embedding_dimension", 32u);
  // The class count 4 matches the four names in labelledRows.
  return OVEXClassifier(types, {}, "label", target, 4, integer_target, tabular,
                        std::nullopt, options);
}

}  // namespace velmora::automl::ovex

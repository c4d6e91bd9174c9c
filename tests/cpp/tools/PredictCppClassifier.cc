// Loads a file written by save_cpp_classifier and prints one class id per
// row, as a native program would, without the Python interpreter.
//
//   predict_cpp_classifier MODEL ROWS
//
// ROWS holds a line of tab-separated column names, then one line of
// tab-separated values per row.

#include <velmora/automl/CppClassifier.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: predict_cpp_classifier MODEL ROWS\n";
    return 2;
  }
  try {
    auto classifier = velmora::CppClassifier::load(argv[1]);
    std::ifstream rows(argv[2]);
    std::string line;
    if (!rows || !std::getline(rows, line)) {
      std::cerr << "cannot read rows from " << argv[2] << "\n";
      return 1;
    }
    auto names = splitTabs(line);
    while (std::getline(rows, line)) {
      auto values = splitTabs(line);
      std::unordered_map<std::string, std::string> sample;
      for (size_t i = 0; i < names.size() && i < values.size(); i++) {
        sample[names[i]] = values[i];
      }
      std::cout << classifier->predict(sample) << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

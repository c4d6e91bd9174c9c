// The MACH backend on generated text: many classes with few training rows
// each. Writes the data (CSV for velmora, and the same hashed input tokens in
// SVM form for the PyTorch softmax baseline), trains, and reports training
// time and P@1 on the test rows.
//
// bench_MachBench DATA_DIR [key=value ...]; keys and defaults below.

#include <velmora/automl/python/OVEXMach.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/utils/Random.h>

#include <omp.h>
#include <pybind11/embed.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace velmora;
using namespace velmora::automl;
using namespace velmora::automl::ovex;

namespace {

// Holds settings as text, defaults first. The keys of this map are also the list of names that
// main accepts on the command line, so a new setting needs an entry here before it can be passed
// or read.
struct Settings {
  std::map<std::string, std::string> values = {
      {"classes", "100000"},    {"train_rows_per_class", "4"},
      {"test_rows", "10000"},   {"valid_rows", "2000"},
      {"vocab", "200000"},
      {"signature_words", "8"}, {"words_per_row", "4"},
      {"noise_words", "3"},     {"threads", "4"},
      {"epochs", "5"},          {"lr", "0.0025"},
      {"batch_size", "256"},    {"input_dim", "100000"},
      {"hidden", "256"},        {"output_dim", "20000"},
      {"num_hashes", "4"},      {"buckets_to_eval", "25"},
      {"threshold", "0.01"}};
  // Parsing happens at each read, not when the argument is given. A key missing from the map
  // throws from at, and text that does not start with a number throws from stoul.
  uint32_t u(const std::string& key) const {
    return static_cast<uint32_t>(std::stoul(values.at(key)));
  }
  float f(const std::string& key) const { return std::stof(values.at(key)); }
};

// Each class owns a few signature words; a row takes some of them, in random
// order, among a few noise words.
std::string row(Mt19937& gen, const std::vector<uint32_t>& signature,
                const Settings& s) {
  // Works on a copy, because the class's signature has to stay intact for its later rows.
  std::vector<uint32_t> words = signature;
  shuffle(words, gen);
  // Cutting after a shuffle keeps a random subset. The min stops resize from growing a short
  // signature, which would pad it with word 0. By default 4 of 8 signature words stay and 3 noise
  // words join them, giving 7.
  words.resize(std::min<size_t>(words.size(), s.u("words_per_row")));
  for (uint32_t i = 0; i < s.u("noise_words"); i++) {
    // Noise comes from the whole vocabulary, so it can coincide with a signature word of this
    // class or another.
    words.push_back(uniformBelow(gen, s.u("vocab")));
  }
  // The second shuffle spreads the noise among the signature words, so position does not reveal
  // which is which.
  shuffle(words, gen);
  std::string text;
  // Yields text such as "w12 w7 w90". It contains no commas or quotes, so the rows can go into the
  // CSV unescaped.
  for (uint32_t w : words) text += (text.empty() ? "w" : " w") + std::to_string(w);
  return text;
}

// One generator runs through signatures, train, test and validation rows in that order. Adding or
// removing a draw changes everything generated after it.
void writeData(const std::string& dir, const Settings& s) {
  Mt19937 gen(17);
  uint32_t classes = s.u("classes");
  std::vector<std::vector<uint32_t>> signatures(classes);
  for (auto& signature : signatures) {
    // Words are drawn with replacement, so classes share them: by default 100000 * 8 draws over
    // 200000 words use each word about 4 times on average. It takes a combination of words to tell
    // classes apart.
    for (uint32_t i = 0; i < s.u("signature_words"); i++) {
      signature.push_back(uniformBelow(gen, s.u("vocab")));
    }
  }
  std::ofstream train(dir + "/train.csv");
  train << "text,label\n";
  for (uint32_t r = 0; r < s.u("train_rows_per_class"); r++) {
    // Classes form the inner loop, so each pass writes one row per class and the rows of a class
    // lie a full pass apart. The defaults give 4 passes of 100000 rows.
    for (uint32_t c = 0; c < classes; c++) {
      train << row(gen, signatures[c], s) << "," << c << "\n";
    }
  }
  std::ofstream test(dir + "/test.csv");
  test << "text,label\n";
  for (uint32_t r = 0; r < s.u("test_rows"); r++) {
    // The class is drawn at random, so a class may appear several times in the test rows or not at
    // all.
    uint32_t c = uniformBelow(gen, classes);
    test << row(gen, signatures[c], s) << "," << c << "\n";
  }
  // Drawn after the test rows, so adding it left the other splits as they were.
  std::ofstream valid(dir + "/valid.csv");
  valid << "text,label\n";
  for (uint32_t r = 0; r < s.u("valid_rows"); r++) {
    uint32_t c = uniformBelow(gen, classes);
    valid << row(gen, signatures[c], s) << "," << c << "\n";
  }
}

std::vector<std::pair<std::string, uint32_t>> readCsv(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // Skips the header line, whose label column would not parse as a number.
  std::getline(in, line);
  std::vector<std::pair<std::string, uint32_t>> rows;
  while (std::getline(in, line)) {
    // Splits at the last comma, so whatever comes before it is text and the rest must be the
    // numeric label.
    auto comma = line.rfind(',');
    rows.emplace_back(line.substr(0, comma),
                      static_cast<uint32_t>(std::stoul(line.substr(comma + 1))));
  }
  return rows;
}

// The featurizer's input tokens, so the baseline sees the same features.
void writeSvm(Featurizer& featurizer,
              const std::vector<std::pair<std::string, uint32_t>>& rows,
              const std::string& path) {
  std::ofstream out(path);
  // Featurises 4096 rows at a time, so the vectors of the whole training set are not held in
  // memory together.
  for (size_t start = 0; start < rows.size(); start += 4096) {
    MapInputBatch batch;
    for (size_t i = start; i < std::min(rows.size(), start + 4096); i++) {
      batch.push_back({{"text", rows[i].first}});
    }
    auto input = featurizer.featurizeInputBatch(batch).at(0);
    for (size_t i = 0; i < batch.size(); i++) {
      const auto& vec = input->getVector(i);
      // Writes the label followed by index:value pairs. The index i counts within the batch, so
      // start has to be added to find the row.
      out << rows[start + i].second;
      for (uint32_t j = 0; j < vec.len; j++) {
        out << " " << vec.active_neurons[j] << ":" << vec.activations[j];
      }
      out << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_MachBench DATA_DIR [key=value ...]\n";
    return 1;
  }
  std::string dir = argv[1];
  Settings s;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    // An argument without "=" or with an unlisted key ends the run, so a mistyped name cannot
    // silently leave a default in force. Only the first "=" splits, so a value may contain more.
    if (eq == std::string::npos || !s.values.count(arg.substr(0, eq))) {
      std::cerr << "unknown setting " << arg << "\n";
      return 1;
    }
    s.values[arg.substr(0, eq)] = arg.substr(eq + 1);
  }
  // Must precede the Python objects made below, such as py::dict. As an earlier local it is also
  // destroyed after backend, so the interpreter outlives it.
  py::scoped_interpreter interpreter;
  omp_set_num_threads(static_cast<int>(s.u("threads")));
  setSeed(1);

  std::filesystem::create_directories(dir);
  // Data already in the directory is reused. Changed data settings such as classes or vocab take
  // effect only in a directory without test.csv.
  if (!std::filesystem::exists(dir + "/test.csv")) writeData(dir, s);

  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>()},
                           {"label", std::make_shared<CategoricalDataType>()}};
  TabularOptions tabular;
  tabular.input_dim = s.u("input_dim");
  OptionMap options = {{"embedding_dimension", s.u("hidden")},
                       {"extreme_output_dim", s.u("output_dim")},
                       {"extreme_num_hashes", s.u("num_hashes")},
                       {"mach_sampling_threshold", s.f("threshold")}};
  OVEXMach backend(types, {}, "label",
                   std::make_shared<CategoricalDataType>(), s.u("classes"),
                   true, tabular, std::nullopt, options);

  auto test = readCsv(dir + "/test.csv");
  auto valid = readCsv(dir + "/valid.csv");
  // valid.svm is the last of the three to be written, and its presence skips them all. Existing
  // files keep the features of the run that made them.
  if (!std::filesystem::exists(dir + "/valid.svm")) {
    writeSvm(*backend.featurizer(), readCsv(dir + "/train.csv"),
             dir + "/train.svm");
    writeSvm(*backend.featurizer(), test, dir + "/test.svm");
    writeSvm(*backend.featurizer(), valid, dir + "/valid.svm");
  }

  std::cout << "mach setup |";
  for (const auto& [key, value] : s.values) std::cout << " " << key << "=" << value;
  std::cout << std::endl;

  auto data = std::make_shared<dataset::FileDataSource>(dir + "/train.csv");
  TrainOptions train_options;
  train_options.batch_size = s.u("batch_size");
  train_options.verbose = false;
  auto precisionAt1 =
      [&](const std::vector<std::pair<std::string, uint32_t>>& rows) {
        // Decode parameters are refused until the index holds classes.
        backend.setDecodeParams(1, s.u("buckets_to_eval"));
        MapInputBatch queries;
        for (const auto& [text, label] : rows) queries.push_back({{"text", text}});
        auto predictions = backend.predictImpl(queries, false, false, 1);
        size_t correct = 0;
        for (size_t i = 0; i < rows.size(); i++) {
          // An empty prediction list counts as a miss, and testing for it first keeps [0] from
          // reading past the end.
          correct += !predictions[i].empty() &&
                     predictions[i][0].first == rows[i].second;
        }
        return static_cast<double>(correct) / static_cast<double>(rows.size());
      };

  // One epoch per call, as a user watching a validation curve trains; the
  // evaluations stay outside the training clock.
  double train_seconds = 0;
  for (uint32_t epoch = 1; epoch <= s.u("epochs"); epoch++) {
    auto start = std::chrono::steady_clock::now();
    backend.train(data, s.f("lr"), 1, {}, nullptr, {}, {}, train_options,
                  nullptr, py::dict());
    // Added up before precisionAt1 runs in the printf below, so the printed time is cumulative
    // over epochs and excludes evaluation.
    train_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("mach curve | epoch %u | train time %.2fs | valid P@1 %.4f\n",
                epoch, train_seconds, precisionAt1(valid));
    // Shows each epoch's line at once even when stdout goes to a file or pipe.
    std::fflush(stdout);
  }
  // The test rows are scored once, after the last epoch; the curve above uses the validation rows.
  std::printf("mach done | train time %.2fs | test P@1 %.4f\n", train_seconds,
              precisionAt1(test));
  return 0;
}

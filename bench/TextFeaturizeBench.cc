// Times the text block through the tabular featurizer on a file of one text
// per line:
//   unigram FILE     space split, unigrams
//   bigram FILE      space split, unigrams and bigrams
//   wordpunct FILE   words and punctuation, unigrams
// Every line is featurized in chunks of 2048 rows into dim 100000; prints
// rows/s and the number of features written (the thread count is OpenMP's).

#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/blocks/TextBlock.h>

#include <omp.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::dataset;

namespace {

constexpr uint32_t kDim = 100000;
constexpr size_t kChunk = 2048;

std::shared_ptr<TabularFeaturizer> featurizer(const std::string& mode) {
  TextTokenizerPtr tokenizer = std::make_shared<NaiveSplitTokenizer>(' ');
  TextEncoderPtr encoder = std::make_shared<NGramEncoder>(1);
  if (mode == "bigram") {
    encoder = std::make_shared<NGramEncoder>(2);
  } else if (mode == "wordpunct") {
    tokenizer = std::make_shared<WordPunctTokenizer>();
  } else if (mode != "unigram") {
    return nullptr;
  }
  auto block = std::make_shared<TextBlock>(ColumnIdentifier(0u), tokenizer,
                                           encoder, false, kDim);
  return std::make_shared<TabularFeaturizer>(
      std::vector<BlockList>{BlockList({block})}, false, ',');
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s unigram|bigram|wordpunct FILE\n", argv[0]);
    return 2;
  }
  auto featurize = featurizer(argv[1]);
  if (!featurize) {
    std::fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  std::vector<LineBatch> chunks(1);
  std::ifstream file(argv[2]);
  std::string line;
  uint64_t rows = 0;
  while (std::getline(file, line)) {
    if (chunks.back().size() == kChunk) chunks.emplace_back();
    chunks.back().push_back(line);
    rows++;
  }
  double best = 0;
  uint64_t features = 0;
  for (int run = 0; run < 4; run++) {  // the first warms up
    auto start = std::chrono::steady_clock::now();
    features = 0;
    for (const auto& chunk : chunks) {
      auto batches = featurize->featurize(chunk);
      for (size_t i = 0; i < batches[0].batchSize(); i++) {
        features += batches[0][i].len;
      }
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    if (run == 1 || (run > 1 && seconds < best)) best = seconds;
  }
  std::printf(
      "text rows %lu features %lu seconds %.4f rows_per_s %.0f threads %d\n",
      static_cast<unsigned long>(rows), static_cast<unsigned long>(features),
      best, static_cast<double>(rows) / best, omp_get_max_threads());
  return 0;
}

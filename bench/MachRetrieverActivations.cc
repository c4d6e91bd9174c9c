// Writes a saved MACH retriever's bucket activations for a CSV of texts, so
// that bucket choices and decoding can be studied offline (numpy) without
// running the model again. Output: one row of output_range float32 values
// per CSV row, in file order. With INDEX_OUT, also the saved index's ids and
// their buckets as uint32 rows (id, bucket 1 .. bucket n_hashes).
//   bench_MachRetrieverActivations MODEL TEXTS_CSV OUT [INDEX_OUT]
// The CSV needs the retriever's text column.

#include <velmora/data/CsvIterator.h>
#include <velmora/mach/MachRetriever.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

using namespace velmora;

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: " << argv[0] << " MODEL TEXTS_CSV OUT [INDEX_OUT]\n";
    return 2;
  }
  auto retriever = mach::MachRetriever::load(argv[1]);
  auto& index = *retriever->index();
  const uint32_t buckets = index.outputRange();
  const uint32_t hashes = index.numHashes();
  if (argc == 5) {
    std::ofstream out(argv[4], std::ios::binary);
    for (const auto& [id, ids_hashes] : index.entityToHashes()) {
      out.write(reinterpret_cast<const char*>(&id), sizeof(id));
      out.write(reinterpret_cast<const char*>(ids_hashes.data()),
                sizeof(uint32_t) * ids_hashes.size());
    }
  }
  // Entity b sits in bucket b alone (all its hashes), so ranking it scores
  // exactly bucket b's activation.
  index.clear();
  std::vector<uint32_t> all(buckets);
  std::iota(all.begin(), all.end(), 0);
  for (uint32_t b = 0; b < buckets; b++) {
    index.insert(b, std::vector<uint32_t>(hashes, b));
  }
  std::unordered_set<uint32_t> every(all.begin(), all.end());

  std::ofstream out(argv[3], std::ios::binary);
  data::CsvIterator texts(argv[2], ',', 64);
  std::vector<float> row(buckets);
  size_t rows = 0;
  while (auto chunk = texts.next()) {
    std::vector<std::unordered_set<uint32_t>> candidates(chunk->numRows(),
                                                         every);
    auto scored = retriever->rank(*chunk, candidates, buckets, false);
    for (const auto& scores : scored) {
      for (const auto& [bucket, score] : scores) {
        row[bucket] = static_cast<float>(score);
      }
      out.write(reinterpret_cast<const char*>(row.data()),
                sizeof(float) * buckets);
      rows++;
    }
  }
  std::fprintf(stderr, "%zu rows of %u buckets\n", rows, buckets);
  return 0;
}

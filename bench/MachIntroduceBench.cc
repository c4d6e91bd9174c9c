// MACH index growth and multi-model decoding on generated text: introduces
// documents into a trained model by its predicted buckets, then decodes
// queries by label probing over several one-hash models.
//
// bench_MachIntroduceBench DATA_DIR [docs] [queries] [models] [threads]
// (defaults 100000 10000 4 4).

#include <velmora/automl/python/OVEX.h>
#include <velmora/automl/python/OVEXMach.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/utils/Random.h>

#include <omp.h>
#include <pybind11/embed.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace velmora;
using namespace velmora::automl;
using namespace velmora::automl::ovex;

namespace {

// The first word is unique to the document and the other two are random, so for document 42 it
// gives something like "d42 w17 w30512". Two texts for the same document therefore share the first
// word and normally little else.
std::string text(Mt19937& gen, uint32_t doc) {
  return "d" + std::to_string(doc) + " w" +
         std::to_string(uniformBelow(gen, 50000)) + " w" +
         std::to_string(uniformBelow(gen, 50000));
}

// Writes documents with consecutive ids from first to first + docs - 1, each labelled with its own
// id, and returns a source over the file. An existing file at path is overwritten.
dataset::DataSourcePtr writeDocs(const std::string& path, uint32_t first,
                                 uint32_t docs, uint32_t seed) {
  Mt19937 gen(seed);
  std::ofstream out(path);
  out << "text,label\n";
  for (uint32_t d = first; d < first + docs; d++) {
    out << text(gen, d) << "," << d << "\n";
  }
  // Closing flushes the buffered rows, so the file is complete before a data source over it is
  // handed out.
  out.close();
  return std::make_shared<dataset::FileDataSource>(path);
}

// Builds an untrained model. The bucket count is passed both as the output dimension option and as
// the constructor's class count, so the two agree. Models made with different seeds are meant to
// assign ids to different buckets.
std::unique_ptr<OVEXMach> makeMach(uint32_t buckets, uint32_t hashes,
                                   uint32_t seed) {
  TabularOptions tabular;
  tabular.input_dim = 100000;
  OptionMap options;
  options.set("extreme_output_dim", buckets);
  options.set("extreme_num_hashes", hashes);
  // The explicit type keeps this option a uint32_t like the others, where a bare 256 would be an
  // int.
  options.set("embedding_dimension", uint32_t{256});
  options.set("mach_index_seed", seed);
  ColumnDataTypes types = {{"text", std::make_shared<TextDataType>()},
                           {"label", std::make_shared<CategoricalDataType>()}};
  return std::make_unique<OVEXMach>(
      types, UserTemporalRelationships{}, "label",
      std::make_shared<CategoricalDataType>(), buckets, true, tabular,
      std::nullopt, options);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s DATA_DIR [docs] [queries] [models] [threads]\n",
                 argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  uint32_t docs = argc > 2 ? std::stoul(argv[2]) : 100000;
  uint32_t queries = argc > 3 ? std::stoul(argv[3]) : 10000;
  uint32_t n_models = argc > 4 ? std::stoul(argv[4]) : 4;
  int threads = argc > 5 ? std::stoi(argv[5]) : 4;
  std::filesystem::create_directories(dir);
  omp_set_num_threads(threads);
  // Has to exist before the py::dict passed to train, and is declared ahead of the models so that
  // it is destroyed after them.
  py::scoped_interpreter interpreter;
  setSeed(1);

  // A model trained on 10,000 documents takes the new ones.
  auto backend = makeMach(10000, 4, 1);
  TrainOptions quiet;
  quiet.batch_size = 256;
  quiet.verbose = false;
  // Trains for one epoch on ids 0 to 9999, which gives the model something to predict buckets from
  // when documents are introduced.
  backend->train(writeDocs(dir + "/train.csv", 0, 10000, 1), 0.005f, 1, {},
                 nullptr, {}, {}, quiet, nullptr, py::dict());
  // Ids start at 1000000, well clear of the trained 0 to 9999, so every introduced document is new
  // to the index. The file is written before the clock starts.
  auto new_docs = writeDocs(dir + "/introduce.csv", 1000000, docs, 2);
  auto start = std::chrono::steady_clock::now();
  backend->introduceDocuments(new_docs, {}, {"text"}, std::nullopt, 0, false,
                              true, false, false);
  double introduce = secondsSince(start);
  std::printf("introduce_documents: %u documents in %.2f s = %.0f docs/s\n",
              docs, introduce, docs / introduce);

  // One-hash models over the same documents, each with its own buckets.
  auto labelled = writeDocs(dir + "/labels.csv", 0, docs, 3);
  std::vector<OVEXPtr> models;
  for (uint32_t m = 0; m < n_models; m++) {
    // Seeds run 10, 11, 12 and so on, so no two models share one.
    auto model = makeMach(10000, 1, 10 + m);
    // These models get ids but no training, so the probe below measures decoding speed and its
    // results say nothing about accuracy.
    model->insertNewDocIds(labelled);
    models.push_back(std::make_shared<OVEX>(OVEXBackendPtr(std::move(model))));
  }
  Mt19937 gen(4);
  MapInputBatch batch;
  for (uint32_t q = 0; q < queries; q++) {
    // Each query names a document from the labelled range 0 to docs - 1 with freshly drawn other
    // words. Documents are drawn with replacement, so some may be queried twice.
    batch.push_back({{"text", text(gen, uniformBelow(gen, docs))}});
  }
  // The clock is restarted here, leaving model building, id insertion and query generation out of
  // the probe time.
  start = std::chrono::steady_clock::now();
  auto results = OVEX::labelProbeMultipleMach(models, batch, false, 5);
  double probe = secondsSince(start);
  std::printf(
      "label_probe_multiple_mach: %u queries over %u models in %.2f s = %.0f "
      "queries/s (%d threads, %zu results)\n",
      queries, n_models, probe, queries / probe, threads, results.size());
  return 0;
}

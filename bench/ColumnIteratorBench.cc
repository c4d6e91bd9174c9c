// Times CsvIterator::all over a CSV file with a header, and a loader that
// turns the same file into tensor batches.
//   bench_ColumnIteratorBench <file.csv> [batch_size]
// Threads come from OMP_NUM_THREADS. Prints "<name> <rows> <seconds> <rows/s>".

#include <velmora/data/CsvIterator.h>
#include <velmora/data/loader/Loader.h>
#include <velmora/data/transformations/ColumnTrace.h>
#include <velmora/dataset/FileDataSource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

using namespace velmora;

namespace {

// Hashes the first column's strings into token ids, as a featurizing step
// would, so that the loader has tokens to batch.
class HashFirstColumn final : public data::Transformation {
 public:
  explicit HashFirstColumn(std::string column) : _column(std::move(column)) {}

  data::ColumnMap apply(data::ColumnMap columns,
                        data::State& /*state*/) const final {
    auto strings = columns.getValueColumn<std::string>(_column);
    std::vector<uint32_t> tokens(strings->numRows());
#pragma omp parallel for schedule(static)
    for (size_t i = 0; i < tokens.size(); i++) {
      tokens[i] = std::hash<std::string>{}(strings->value(i)) % 100000;
    }
    columns.setColumn("tokens",
                      data::TokenColumn::make(std::move(tokens), 100000));
    return columns;
  }
  ar::ConstArchivePtr toArchive() const final { return ar::Map::make(); }
  void traceColumns(data::ColumnTrace& trace) const final {
    trace.read(*this, _column);
    trace.write(*this, "tokens", 100000);
  }

 private:
  std::string _column;
};

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

void report(const char* name, size_t rows, double secs) {
  std::printf("%s %zu %.4f %.0f\n", name, rows, secs, rows / secs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <file.csv> [batch_size]\n", argv[0]);
    return 2;
  }
  std::string path = argv[1];
  size_t batch_size = argc > 2 ? std::stoul(argv[2]) : 2048;

  auto source = std::make_shared<dataset::FileDataSource>(path);
  auto start = std::chrono::steady_clock::now();
  auto table = data::CsvIterator::all(source, ',');
  report("csv_all", table.numRows(), seconds(start));

  auto iterator = std::make_shared<data::CsvIterator>(path, ',', 100000);
  auto first_column = table.columns().front();
  data::Loader loader(iterator, std::make_shared<HashFirstColumn>(first_column),
                      nullptr, {data::OutputColumns("tokens")},
                      {data::OutputColumns("tokens")}, batch_size,
                      /* shuffle= */ true, /* verbose= */ false,
                      /* shuffle_buffer_size= */ 64000, /* shuffle_seed= */ 1);
  start = std::chrono::steady_clock::now();
  size_t rows = 0;
  while (auto batches = loader.next(64)) {
    for (const auto& batch : batches->first) {
      rows += batch[0]->batchSize();
    }
  }
  report("loader_to_tensors", rows, seconds(start));
  return 0;
}

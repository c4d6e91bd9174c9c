// Writes the MACH retriever's tokenised cold-start rows for the PyTorch peer
// of bench/mach_retriever_bench.py: the documents' text through the same
// variable-length augmentation (seeded as the retriever's first draw after
// set_seed(seed)) and the same tokenizer as a default MachConfig, and the
// queries through the tokenizer alone. Each output line is "id idx:value ...".
//   bench_MachRetrieverRows DOCS_CSV QUERIES_CSV TRAIN_OUT QUERIES_OUT SEED

#include <velmora/automl/ColumnOptions.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/transformations/TextTokenizer.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>
#include <velmora/utils/Random.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

using namespace velmora;

namespace {

void write(const data::ColumnMap& table, std::ofstream& out) {
  auto ids = table.getValueColumn<std::string>("id");
  auto indices = table.getArrayColumn<uint32_t>("indices");
  auto values = table.getArrayColumn<float>("values");
  for (size_t i = 0; i < table.numRows(); i++) {
    out << ids->value(i);
    auto row = indices->row(i);
    auto vals = values->row(i);
    for (size_t j = 0; j < row.size(); j++) {
      out << ' ' << row[j] << ':' << vals[j];
    }
    out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: " << argv[0]
              << " DOCS_CSV QUERIES_CSV TRAIN_OUT QUERIES_OUT SEED\n";
    return 2;
  }
  setSeed(static_cast<uint32_t>(std::stoul(argv[5])));
  data::VariableLengthColdStart augmentation({}, {"text"}, "text",
                                             data::VariableLengthConfig(),
                                             randomEngineDraw());
  data::TextTokenizer tokenizer("text", "indices", "values",
                                automl::getTextTokenizer("char-4"),
                                automl::getTextEncoder("local"),
                                /* lowercase= */ true, 100000);

  std::ofstream train(argv[3]);
  data::CsvIterator docs(argv[1], ',', 1000000);
  while (auto chunk = docs.next()) {
    write(tokenizer.applyStateless(augmentation.applyStateless(*chunk)), train);
  }
  std::ofstream queries(argv[4]);
  data::CsvIterator query_rows(argv[2], ',', 1000000);
  while (auto chunk = query_rows.next()) {
    write(tokenizer.applyStateless(*chunk), queries);
  }
  return 0;
}

// Times the column steps that turn raw strings into features: token, decimal
// and timestamp casts, date tokens, and pairgrams over three token columns.
//   bench_FeaturizationStepsBench [rows=1000000] [repeats=3]
// Threads come from OMP_NUM_THREADS. Prints "<name> <rows> <seconds> <rows/s>"
// for the best of the repeats. featurization_steps_bench.py builds the same
// rows for its peers.

#include <velmora/data/transformations/CrossColumnPairgrams.h>
#include <velmora/data/transformations/Date.h>
#include <velmora/data/transformations/StringCast.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// Row i of every column, as the Python script makes it.
std::string numberOf(size_t i) {
  return std::to_string((i * 2654435761u) % 1000000);
}

std::string dateOf(size_t i) {
  char text[16];
  std::snprintf(text, sizeof(text), "%04zu-%02zu-%02zu", 1970 + i % 50,
                1 + i % 12, 1 + i % 28);
  return text;
}

uint32_t categoryOf(size_t i, size_t column) {
  const uint32_t sizes[3] = {1000, 500, 10000};
  const uint32_t steps[3] = {7, 13, 31};
  return static_cast<uint32_t>((i * steps[column]) % sizes[column]);
}

void timeStep(const char* name, const data::Transformation& step,
              const data::ColumnMap& columns, int repeats) {
  double best = 1e300;
  for (int r = 0; r < repeats; r++) {
    auto start = std::chrono::steady_clock::now();
    auto out = step.applyStateless(columns);
    double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    best = std::min(best, secs);
  }
  std::printf("%s %zu %.4f %.0f\n", name, columns.numRows(), best,
              columns.numRows() / best);
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = argc > 1 ? std::stoul(argv[1]) : 1000000;
  int repeats = argc > 2 ? std::stoi(argv[2]) : 3;

  std::vector<std::string> numbers(rows);
  std::vector<std::string> dates(rows);
  std::vector<std::vector<uint32_t>> categories(3, std::vector<uint32_t>(rows));
  for (size_t i = 0; i < rows; i++) {
    numbers[i] = numberOf(i);
    dates[i] = dateOf(i);
    for (size_t c = 0; c < 3; c++) {
      categories[c][i] = categoryOf(i, c);
    }
  }
  data::ColumnMap columns(
      {{"number", data::StringColumn::make(std::move(numbers))},
       {"date", data::StringColumn::make(std::move(dates))},
       {"a", data::TokenColumn::make(std::move(categories[0]), 1000)},
       {"b", data::TokenColumn::make(std::move(categories[1]), 500)},
       {"c", data::TokenColumn::make(std::move(categories[2]), 10000)}});

  timeStep("to_tokens",
           data::CastToValue<uint32_t>("number", "out", std::nullopt), columns,
           repeats);
  timeStep("to_decimals", data::CastToValue<float>("number", "out"), columns,
           repeats);
  timeStep("to_timestamps",
           data::CastToValue<int64_t>("date", "out", "%Y-%m-%d"), columns,
           repeats);
  timeStep("date", data::Date("date", "out", "%Y-%m-%d"), columns, repeats);
  timeStep("pairgrams",
           data::CrossColumnPairgrams({"a", "b", "c"}, "out", 1u << 20),
           columns, repeats);
  return 0;
}

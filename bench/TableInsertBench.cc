// Times clearing and refilling a sampled hash table of the size an LSH index
// uses for a 100,000-neuron layer (164 tables of 2^15 buckets, reservoir 12).

#include <velmora/hashtable/SampledHashTable.h>
#include <velmora/utils/Random.h>

#include <chrono>
#include <cstdio>
#include <vector>

using namespace velmora;

int main() {
  const uint32_t n = 100000;
  const uint32_t num_tables = 164;
  const uint32_t range = 1u << 15;
  hashtable::SampledHashTable table(num_tables, 12, range, 1);
  std::vector<uint32_t> hashes(uint64_t{n} * num_tables);
  Mt19937 gen(3);
  for (auto& h : hashes) h = gen() & (range - 1);
  for (int r = 0; r < 3; r++) {
    auto start = std::chrono::steady_clock::now();
    table.clearTables();
    auto middle = std::chrono::steady_clock::now();
    table.insertSequential(n, 0, hashes.data());
    auto end = std::chrono::steady_clock::now();
    std::printf("clear %.1f ms, insert %.1f ms\n",
                std::chrono::duration<double>(middle - start).count() * 1e3,
                std::chrono::duration<double>(end - middle).count() * 1e3);
  }
  return 0;
}

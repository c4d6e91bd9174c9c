#include <velmora/core/Random.h>
#include <velmora/hashtable/SampledHashTable.h>
#include <chrono>
#include <cstdio>
#include <vector>
using namespace velmora;
int main() {
  const uint32_t n = 100000, T = 164;
  hashtable::SampledHashTable table(T, 12, 1u << 15, 1);
  std::vector<uint32_t> hashes(uint64_t(n) * T);
  Mt19937 gen(3);
  for (auto& h : hashes) h = gen() & ((1u << 15) - 1);
  for (int r = 0; r < 3; r++) {
    auto s = std::chrono::steady_clock::now();
    table.clearTables();
    auto m = std::chrono::steady_clock::now();
    table.insertSequential(n, 0, hashes.data());
    auto e = std::chrono::steady_clock::now();
    std::printf("clear %.1f ms insert %.1f ms\n",
      std::chrono::duration<double>(m - s).count() * 1e3,
      std::chrono::duration<double>(e - m).count() * 1e3);
  }
}

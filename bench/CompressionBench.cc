// Times compression and decompression of one dense vector of 10 million
// floats with each scheme. "decompress" returns a new vector (its page faults
// included); "(warm)" writes into a buffer already touched. M floats/s is
// the compression rate.
//
//   bench_CompressionBench [threads=4] [n=10000000]

#include <velmora/compression/AnyCompressedVector.h>
#include <velmora/utils/Random.h>

#include <omp.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace velmora;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Best of several runs, in seconds.
template <typename F>
double best(int runs, F&& f) {
  double fastest = 1e30;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    f();
    fastest = std::min(fastest, secondsSince(start));
  }
  return fastest;
}

struct Case {
  const char* scheme;
  float density;
  uint32_t sampleSize;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 4;
  uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000;
  omp_set_num_threads(threads);

  std::vector<float> data(n);
  fillNormal(data, 7, 0.0f, 1.0f);
  std::printf("%llu floats, %d threads; best of 5 runs\n",
              static_cast<unsigned long long>(n), threads);
  std::printf("%-13s %8s %6s %9s %12s %14s %11s %12s\n", "scheme", "density",
              "S", "bytes", "compress ms", "decompress ms", "(warm) ms",
              "M floats/s");

  const Case cases[] = {{"dragon", 0.01f, 10000},
                        {"dragon", 0.1f, 10000},
                        {"count_sketch", 0.01f, 1},
                        {"count_sketch", 0.01f, 4},
                        {"count_sketch", 0.1f, 4}};
  for (const auto& c : cases) {
    compression::AnyCompressedVector vector = compression::compressVector(
        data.data(), n, c.scheme, c.density, 1, c.sampleSize);
    double compressSeconds = best(5, [&] {
      vector = compression::compressVector(data.data(), n, c.scheme, c.density,
                                           1, c.sampleSize);
    });
    const auto& compressed = compression::asCompressedVector(vector);
    std::vector<float> dense;
    double decompressSeconds =
        best(5, [&] { dense = compressed.decompress(); });
    // Into memory already mapped: the work itself, without page faults.
    double warmSeconds =
        best(5, [&] { compressed.decompressInto(dense.data()); });
    std::printf("%-13s %8.3f %6u %9u %12.1f %14.1f %11.1f %12.0f\n", c.scheme,
                c.density, c.sampleSize, compressed.serializedSize(),
                compressSeconds * 1e3, decompressSeconds * 1e3,
                warmSeconds * 1e3, n / compressSeconds / 1e6);
  }
  return 0;
}

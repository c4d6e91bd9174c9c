// Times the optimizer updates over one large parameter array, each with
// the check a model runs before it, from a kept bound and by reading.
// Build with -DVELMORA_BUILD_BENCH=ON and run build/bench/bench_OptimizerBench.

#include <velmora/core/Adam.h>
#include <velmora/core/SGD.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

using namespace velmora::tovel;

namespace {

double millis(const std::function<void()>& run, int repeats) {
  run();  // warm up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; i++) {
    run();
  }
  auto end = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(end - start).count() /
         repeats;
}

}  // namespace

int main() {
  const uint64_t rows = 100000, cols = 128;
  std::vector<float> params(rows * cols, 0.5f), grads(rows * cols, 0.0f);
  std::vector<bool> rowsUsed(rows), colsUsed(cols);
  for (uint64_t r = 0; r < rows; r += 10) rowsUsed[r] = true;
  for (uint64_t c = 0; c < cols; c += 4) colsUsed[c] = true;
  auto refill = [&] {
    for (size_t j = 0; j < grads.size(); j++) grads[j] = (j % 7) * 0.01f;
  };

  // Each update is checked first, as a model's update is. A fully
  // connected layer's backward pass keeps a bound on what it wrote, which
  // mostly proves the step safe without reading the gradients; other ops'
  // checks read the gradients the update reaches. "kept" times the first,
  // "read" the second. The bound the layer would keep here is the largest
  // gradient the refill writes.
  const float kept = 0.06f;
  for (bool keep : {true, false}) {
    std::vector<std::pair<const char*, OptimizerPtr>> optimizers;
    optimizers.emplace_back("adam", AdamFactory().makeOptimizer(rows, cols));
    optimizers.emplace_back("sgd", SGDFactory().makeOptimizer(rows, cols));
    auto update = [&](Optimizer& opt, std::vector<float>& p,
                      std::vector<float>& g, UpdateSelection sel,
                      uint32_t step) {
      sel.kept_bound = keep ? kept : -1.0f;
      if (opt.checkUpdate(p, g, sel, 1e-3f, step).refused()) {
        std::abort();
      }
      opt.update(p, g, sel, 1e-3f, step);
    };
    for (auto& [name, opt] : optimizers) {
      uint32_t step = 1;
      double dense = millis(
          [&] {
            refill();
            update(*opt, params, grads, {}, step++);
          },
          10);
      double fill = millis(refill, 10);
      UpdateSelection all;
      all.kept_bound = keep ? kept : -1.0f;
      double check =
          millis([&] { opt->checkUpdate(params, grads, all, 1e-3f, step); }, 10);
      double sparseRows = millis(
          [&] {
            auto bits = rowsUsed;
            update(*opt, params, grads, {&bits, nullptr, true}, step++);
          },
          10);
      double sparseCols = millis(
          [&] { update(*opt, params, grads, {nullptr, &colsUsed}, step++); },
          10);
      std::printf(
          "%s, check %s: dense %.2f ms (minus refill %.2f ms; its check alone "
          "%.2f ms), rows 10%% %.2f ms, cols 25%% %.2f ms over %llu values\n",
          name, keep ? "kept" : "read", dense - fill, fill, check, sparseRows,
          sparseCols, static_cast<unsigned long long>(rows * cols));
    }
  }
  return 0;
}

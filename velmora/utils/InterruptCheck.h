#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace velmora {

// The interrupt check (Ctrl-C, or a signal whose handler raises) of the call
// running on this thread, for the long preparations before training (cold
// start's augmentation, featurising a whole table), which run it between
// pieces of work as training runs it between batches. Scopes nest; the
// innermost check counts.
class InterruptScope {
 public:
  explicit InterruptScope(std::optional<std::function<void()>> check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  std::function<void()> _check;
  const std::function<void()>* _previous;
};

// Runs this thread's check, which throws to end the call. Does nothing
// without a scope, on any other thread, or inside a parallel region: a check
// may need the thread that holds the interpreter.
void checkInterrupt();

// The rows a long per-row loop runs between two checks: few enough that a
// check comes within a fraction of a second, many enough that the parallel
// regions they split into cost nothing measurable.
inline constexpr size_t kRowsPerInterruptCheck = 16384;

// Runs body(begin, end) over [0, n) in pieces of kRowsPerInterruptCheck
// rows, checking between pieces. Each piece may run its own parallel loop.
template <class Body>
void inInterruptiblePieces(size_t n, Body&& body) {
  for (size_t begin = 0; begin < n; begin += kRowsPerInterruptCheck) {
    if (begin > 0) {
      checkInterrupt();
    }
    size_t end = n - begin < kRowsPerInterruptCheck
                     ? n
                     : begin + kRowsPerInterruptCheck;
    body(begin, end);
  }
}

}  // namespace velmora

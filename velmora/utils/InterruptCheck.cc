#include <velmora/utils/InterruptCheck.h>

#include <omp.h>

#include <utility>

namespace velmora {

namespace {

thread_local const std::function<void()>* current = nullptr;

}  // namespace

InterruptScope::InterruptScope(std::optional<std::function<void()>> check)
    : _check(check ? std::move(*check) : std::function<void()>()),
      _previous(current) {
  // An empty check leaves the outer one in force.
  if (_check) {
    current = &_check;
  }
}

InterruptScope::~InterruptScope() {
  if (_check) {
    current = _previous;
  }
}

void checkInterrupt() {
  if (current != nullptr && omp_in_parallel() == 0) {
    (*current)();
  }
}

}  // namespace velmora

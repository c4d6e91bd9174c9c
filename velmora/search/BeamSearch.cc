#include <velmora/search/BeamSearch.h>

#include <velmora/utils/FmaClones.h>
#include <velmora/utils/LogUpperBound.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/RowArithmetic.h>
#include <velmora/utils/FloatText.h>

#include <fmt/format.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora::search {

namespace {

// The heap's order as one integer comparison: lower cost first, NaN above
// every number and all NaNs alike (a total order, so the heap stays well
// formed whatever the inputs hold), -0 alike with +0 as they compare equal.
inline int32_t costRank(float cost) {
  if (std::isnan(cost)) {
    return std::numeric_limits<int32_t>::max();
  }
  cost = cost + 0.0f;  // -0 becomes +0
  int32_t bits;
  std::memcpy(&bits, &cost, sizeof(bits));
  // Negative numbers: the larger the magnitude, the lower the rank.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

struct Candidate {
  int32_t rank;
  float cost;
  uint32_t beam;  // index in the current beam list
  uint32_t cls;
};

struct CandidateBelow {
  bool operator()(const Candidate& a, const Candidate& b) const {
    return a.rank < b.rank;
  }
};

// The candidates of one step, at most beam_size of them: a max-heap by cost
// whose front is the worst held.
class StepHeap {
 public:
  explicit StepHeap(uint32_t beam_size) : _beam_size(beam_size) {}

  void reset(size_t num_candidates) {
    size_t capacity = std::min<size_t>(_beam_size, num_candidates);
    // One more slot, below every candidate, past the last of a full heap:
    // the last parent then picks its larger child without a bounds check.
    _heap.resize(capacity + 1);
    _heap[capacity].rank = std::numeric_limits<int32_t>::min();
    _size = 0;
    _full = false;
    _top = 0.0f;
  }

  // Whether a candidate of this cost is turned away.
  bool rejects(float cost) const {
    return _full && costRank(cost) >= _heap[0].rank;
  }

  // Takes a candidate the heap does not turn away.
  void admit(float cost, uint32_t beam, uint32_t cls) {
    Candidate candidate{costRank(cost), cost, beam, cls};
    if (_full) {
      replaceTop(candidate);
    } else {
      _heap[_size++] = candidate;
      std::push_heap(_heap.begin(), _heap.begin() + _size, CandidateBelow());
      _full = _size == _beam_size;
    }
    _top = _heap[0].cost;
  }

  size_t size() const { return _size; }
  // Whether every candidate not below the worst cost held, a number, is
  // turned away: then that one comparison decides.
  bool quick() const { return _full && !std::isnan(_top); }
  // The worst cost held; meaningful once anything is held.
  float top() const { return _top; }

  // Takes the worst candidate held off the heap.
  Candidate popTop() {
    std::pop_heap(_heap.begin(), _heap.begin() + _size, CandidateBelow());
    return _heap[--_size];
  }

 private:
  // Puts `c`, which costs less than the front, in the front's place.
  void replaceTop(const Candidate& c) {
    Candidate* heap = _heap.data();
    size_t i = 0;
    while (true) {
      size_t child = 2 * i + 1;
      if (child >= _size) {
        break;
      }
      child += heap[child + 1].rank > heap[child].rank;
      if (heap[child].rank <= c.rank) {
        break;
      }
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = c;
  }

  std::vector<Candidate> _heap;
  size_t _size = 0;
  uint32_t _beam_size;
  bool _full = false;
  float _top = 0.0f;
};

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// out[c] = logUpperBound(x[c]).
VELMORA_VECTOR_CLONES void logUpperBounds(const float* x, float* out,
                                          size_t n) {
#pragma omp simd
  for (size_t c = 0; c < n; c++) {
    out[c] = logUpperBound(x[c]);
  }
}

// bounds[c] = (beam_cost - log_p_bounds[c]) - log_t_bounds[c], with the
// transition bounds from `log_t_bounds` or else made from `t`, and without
// that term when neither is given (the first step). Upper bounds of the
// logarithms subtracted in the order of the cost itself give, float rounding
// being monotonic, a lower bound of the cost; NaN where a logarithm has no
// bound, and then the cost must be made. Given the logarithms themselves,
// the same makes the exact costs. lowest[c] keeps the least bound over the
// beams (starting from the first), a NaN counting as minus infinity.
VELMORA_VECTOR_CLONES void boundCosts(float beam_cost,
                                      const float* log_p_bounds,
                                      const float* log_t_bounds,
                                      const float* t, bool first,
                                      float* bounds, float* lowest, size_t n) {
  auto keep = [&](size_t c, float bound) {
    bounds[c] = bound;
    float known = bound == bound ? bound : -kInfinity;
    lowest[c] = first || known < lowest[c] ? known : lowest[c];
  };
  if (log_t_bounds) {
#pragma omp simd
    for (size_t c = 0; c < n; c++) {
      keep(c, (beam_cost - log_p_bounds[c]) - log_t_bounds[c]);
    }
  } else if (t) {
#pragma omp simd
    for (size_t c = 0; c < n; c++) {
      keep(c, (beam_cost - log_p_bounds[c]) - logUpperBound(t[c]));
    }
  } else {
#pragma omp simd
    for (size_t c = 0; c < n; c++) {
      keep(c, beam_cost - log_p_bounds[c]);
    }
  }
}

// Entries of the largest transition matrix whose logarithm bounds are
// tabulated (128 KiB of them).
constexpr size_t kMaxBoundTable = size_t{1} << 15;

// Entries of the largest transition matrix tabulated on the calling thread.
constexpr size_t kSerialTable = size_t{1} << 12;

// The transition matrix and, when the searches of a call read them often
// enough to pay for making them once, its logarithms and their upper bounds.
// Without a table of logarithms, a row's are made when the searches have
// taken many of them one by one (inputs with costs close together or tied).
class Transitions {
 public:
  Transitions(const float* matrix, uint32_t rows, uint32_t steps,
              uint32_t classes, uint32_t beam_size)
      : _matrix(matrix), _classes(classes) {
    size_t size = static_cast<size_t>(classes) * classes;
    if (steps < 2 || size == 0) {
      return;  // no transitions are read
    }
    // Each step after the first bounds the costs of about
    // min(beam_size, classes) beams times classes candidates, and makes the
    // exact costs of at least min(beam_size, classes) of them (those the heap
    // takes).
    double exact_costs = static_cast<double>(rows) * (steps - 1) *
                         std::min(beam_size, classes);
    if (static_cast<double>(size) <= exact_costs) {
      _logs.reset(new float[size]);
    } else {
      _log_rows.reset(new std::atomic<float*>[classes]);
      for (size_t row = 0; row < classes; row++) {
        _log_rows[row].store(nullptr, std::memory_order_relaxed);
      }
    }
    // A table of bounds saves their arithmetic only while it stays in cache
    // beside the matrix; past that, the rows read to make the bounds also
    // bring in the entries whose exact costs are made next.
    if (size <= kMaxBoundTable && 4.0 * classes <= exact_costs) {
      _log_bounds.reset(new float[size]);
    }
    if (!_logs && !_log_bounds) {
      return;
    }
    auto fill = [&](size_t row) {
      size_t offset = row * classes;
      if (_logs) {
        logRowOf(row, _logs.get() + offset);
      }
      if (_log_bounds) {
        logUpperBounds(matrix + offset, _log_bounds.get() + offset, classes);
      }
    };
    // A small matrix takes less time than waking the other threads.
    if (size <= kSerialTable) {
      for (size_t row = 0; row < classes; row++) {
        fill(row);
      }
    } else {
      parallelForEach(classes, /* serial_small= */ true, fill);
    }
  }

  Transitions(const Transitions&) = delete;
  Transitions& operator=(const Transitions&) = delete;

  ~Transitions() {
    if (_log_rows) {
      for (size_t row = 0; row < _classes; row++) {
        delete[] _log_rows[row].load(std::memory_order_relaxed);
      }
    }
  }

  const float* matrix() const { return _matrix; }
  // logUpperBound of each entry, or nullptr.
  const float* logBounds() const { return _log_bounds.get(); }

  // std::log of a row's entries if made, else nullptr.
  const float* logRow(size_t row) const {
    if (_logs) {
      return _logs.get() + row * _classes;
    }
    return _log_rows ? _log_rows[row].load(std::memory_order_acquire)
                     : nullptr;
  }

  // std::log of a row's entries, made now if no thread has made them.
  const float* makeLogRow(size_t row) const {
    if (const float* made = logRow(row)) {
      return made;
    }
    std::unique_ptr<float[]> logs(new float[_classes]);
    logRowOf(row, logs.get());
    float* expected = nullptr;
    if (_log_rows[row].compare_exchange_strong(expected, logs.get(),
                                               std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      return logs.release();
    }
    return expected;  // another thread's, the same values
  }

 private:
  void logRowOf(size_t row, float* out) const {
    const float* entries = _matrix + row * _classes;
    for (size_t c = 0; c < _classes; c++) {
      out[c] = std::log(entries[c]);
    }
  }

  const float* _matrix;
  size_t _classes;
  std::unique_ptr<float[]> _logs;
  std::unique_ptr<float[]> _log_bounds;
  std::unique_ptr<std::atomic<float*>[]> _log_rows;
};

// Candidate bounds made at once: a few beams' worth of a row of classes.
constexpr size_t kBlockCosts = 4096;

// The search of one row after another, keeping its buffers between rows.
//
// Each step offers the candidates classes outer, beams inner, to a heap of
// the beam_size best. Once the heap is full, a candidate is turned away
// unless it costs less than the worst held, and that worst only goes down.
// So a lower bound of each cost, made from cheap upper bounds of the
// logarithms, rules out most candidates before their exact cost, with its
// single-precision logarithms, is made: the heap sees the same candidates
// in the same order as when every cost is made. Where the bounds rule out
// few (costs tied or close together), whole steps' exact costs are made
// instead and do the same.
class RowSearch {
 public:
  RowSearch(uint32_t steps, uint32_t classes, const Transitions& transitions,
            uint32_t beam_size)
      : _steps(steps),
        _classes(classes),
        _transitions(transitions),
        _heap(beam_size),
        _history(steps),
        _log_p_bounds(classes),
        _log_p(classes),
        _log_p_step(classes),
        _log_uses(classes) {}

  BeamList run(const float* probabilities) {
    if (_steps == 0) {
      return {{{}, 0.0f}};
    }
    // The current beam list: costs and last classes; how each beam of each
    // step's list came to be is kept as parent links.
    _costs.assign(1, 0.0f);
    _lasts.assign(1, 0);
    _exact = false;
    _exact_costs = 0;
    std::fill(_log_p_step.begin(), _log_p_step.end(), 0);
    for (uint32_t t = 0; t < _steps; t++) {
      if (_costs.empty()) {
        break;  // no classes: the list stays empty
      }
      step(t, probabilities + static_cast<size_t>(t) * _classes);
    }

    size_t n = _costs.size();
    BeamList result(n);
    for (size_t i = 0; i < n; i++) {
      // The last list reversed: lowest cost first.
      ScoredSequence& out = result[n - 1 - i];
      out.second = _costs[i];
      out.first.resize(_steps);
      size_t at = i;
      for (uint32_t t = _steps; t-- > 0;) {
        out.first[t] = _history[t][at].cls;
        at = _history[t][at].beam;
      }
    }
    return result;
  }

 private:
  void step(uint32_t t, const float* p) {
    size_t num_beams = _costs.size();
    _heap.reset(_classes * num_beams);
    // Once a step has made the exact costs of many candidates (costs close
    // together or tied, which bounds cannot tell apart), the row's later
    // steps make them all at once in place of the bounds, from every
    // logarithm of their probabilities and of their beams' transition rows.
    _exact = _exact || _exact_costs >= 4 * static_cast<size_t>(_classes);
    _exact_costs = 0;
    bool exact = _exact && t > 0;
    if (exact) {
      for (size_t c = 0; c < _classes; c++) {
        logProbability(t, p, c);
      }
    } else {
      logUpperBounds(p, _log_p_bounds.data(), _classes);
    }
    // Where each beam's transition row starts, and its logarithms if made;
    // the first step has none.
    _offsets.resize(num_beams);
    _log_rows.resize(num_beams);
    for (size_t j = 0; j < num_beams; j++) {
      _offsets[j] = static_cast<size_t>(_lasts[j]) * _classes;
      _log_rows[j] = t == 0  ? nullptr
                     : exact ? _transitions.makeLogRow(_lasts[j])
                             : _transitions.logRow(_lasts[j]);
    }
    const float* log_p = exact ? _log_p.data() : _log_p_bounds.data();
    const float* log_t_bounds = _transitions.logBounds();
    size_t block = std::max<size_t>(1, kBlockCosts / num_beams);
    for (size_t c0 = 0; c0 < _classes; c0 += block) {
      size_t width = std::min<size_t>(block, _classes - c0);
      // Wide rows a cache line apart from any power of two, so that reading
      // down the beams does not keep evicting itself.
      size_t stride = width >= 16 ? width + 16 : width;
      _bounds.resize(num_beams * stride);
      _lowest.resize(width);
      for (size_t j = 0; j < num_beams; j++) {
        size_t at = _offsets[j] + c0;
        const float* log_t = exact             ? _log_rows[j] + c0
                             : t > 0 && log_t_bounds ? log_t_bounds + at
                                                     : nullptr;
        boundCosts(_costs[j], log_p + c0, log_t,
                   t > 0 ? _transitions.matrix() + at : nullptr, j == 0,
                   _bounds.data() + j * stride, _lowest.data(), width);
      }
      offer(t, p, c0, width, stride);
    }
    // Taken off the top one by one: the new list runs from the highest cost
    // to the lowest.
    auto& taken = _history[t];
    taken.resize(_heap.size());
    _costs.resize(taken.size());
    _lasts.resize(taken.size());
    for (size_t i = 0; i < taken.size(); i++) {
      taken[i] = _heap.popTop();
      _costs[i] = taken[i].cost;
      _lasts[i] = taken[i].cls;
    }
  }

  // Offers a block's candidates in order, making the cost of each one its
  // bound does not rule out. The candidates left are picked from bit masks
  // made without branches, against the worst cost held when the mask is
  // made; since that only goes down, each pick is checked again.
  void offer(uint32_t t, const float* p, size_t c0, size_t width,
             size_t stride) {
    _quick = _heap.quick();
    _top = _heap.top();
    for (size_t first = 0; first < width; first += 64) {
      size_t count = std::min<size_t>(64, width - first);
      const float* lowest = _lowest.data() + first;
      bool masked_quick = _quick;
      uint64_t left = notRuledOut(lowest, 1, count);
      while (left != 0) {
        size_t c = static_cast<size_t>(__builtin_ctzll(left));
        left &= left - 1;
        if (_quick && lowest[c] >= _top) {
          continue;
        }
        offerClass(t, p, c0 + first + c, _bounds.data() + first + c, stride);
        if (_quick && !masked_quick) {
          left &= notRuledOut(lowest, 1, count);
          masked_quick = true;
        }
      }
    }
  }

  // Offers the candidates of one class, their bounds `stride` apart.
  void offerClass(uint32_t t, const float* p, size_t cls, const float* bounds,
                  size_t stride) {
    size_t num_beams = _costs.size();
    float log_p = logProbability(t, p, cls);
    const float* costs = _costs.data();
    const float* const* log_rows = _log_rows.data();
    size_t made = 0;
    for (size_t first = 0; first < num_beams; first += 64) {
      size_t count = std::min<size_t>(64, num_beams - first);
      uint64_t left = notRuledOut(bounds + first * stride, stride, count);
      made += static_cast<size_t>(__builtin_popcountll(left));
      while (left != 0) {
        size_t j = first + static_cast<size_t>(__builtin_ctzll(left));
        left &= left - 1;
        float cost = costs[j] - log_p;
        if (t > 0) {
          cost = cost - (log_rows[j] ? log_rows[j][cls] : logTransition(j, cls));
        }
        if (_quick ? !(cost < _top) : _heap.rejects(cost)) {
          continue;
        }
        _heap.admit(cost, static_cast<uint32_t>(j), static_cast<uint32_t>(cls));
        _quick = _heap.quick();
        _top = _heap.top();
      }
    }
    _exact_costs += made;
  }

  // Bit i set unless the heap is in quick mode and bounds[i * stride] is at
  // least the worst cost held (a NaN bound rules nothing out); count <= 64.
  uint64_t notRuledOut(const float* bounds, size_t stride, size_t count) const {
    if (!_quick) {
      return count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
    }
    uint64_t mask = 0;
    for (size_t i = 0; i < count; i++) {
      mask |= static_cast<uint64_t>(!(bounds[i * stride] >= _top)) << i;
    }
    return mask;
  }

  // std::log of the transition from beam j's last class to cls, when its row
  // is not made. A row whose logarithms this thread has taken one by one as
  // often as it has entries is made whole: at most twice the work of having
  // made it at once.
  float logTransition(size_t j, size_t cls) {
    float log_t = std::log(_transitions.matrix()[_offsets[j] + cls]);
    uint32_t last = _lasts[j];
    if (++_log_uses[last] >= _classes) {
      _log_rows[j] = _transitions.makeLogRow(last);
    }
    return log_t;
  }

  // std::log of a probability of step t, taken once.
  float logProbability(uint32_t t, const float* p, size_t cls) {
    if (_log_p_step[cls] != t + 1) {
      _log_p_step[cls] = t + 1;
      _log_p[cls] = std::log(p[cls]);
    }
    return _log_p[cls];
  }

  uint32_t _steps;
  uint32_t _classes;
  const Transitions& _transitions;
  StepHeap _heap;
  std::vector<std::vector<Candidate>> _history;
  std::vector<float> _costs;
  std::vector<uint32_t> _lasts;
  std::vector<size_t> _offsets;
  std::vector<const float*> _log_rows;
  std::vector<float> _log_p_bounds;
  // Exact logarithms of the step's probabilities, each valid where
  // _log_p_step holds the step plus one.
  std::vector<float> _log_p;
  std::vector<uint32_t> _log_p_step;
  // A block's lower bounds (or exact costs) beam by beam, and the least of
  // each class.
  std::vector<float> _bounds;
  std::vector<float> _lowest;
  // Transition logarithms taken one by one, per row of the matrix.
  std::vector<uint32_t> _log_uses;
  // Exact costs made in the step so far, and whether the row makes them all.
  size_t _exact_costs = 0;
  bool _exact = false;
  // The heap's quick mode and worst cost while a block is offered.
  bool _quick = false;
  float _top = 0.0f;
};

size_t elementsOf(const std::vector<size_t>& shape) {
  size_t count = 1;
  for (size_t size : shape) {
    count *= size;
  }
  return count;
}

// The refusal of the first value that is negative or not finite, named by
// its place in the array. Such values would give costs of NaN or minus
// infinity, whose order means nothing.
[[noreturn]] void refuseCostInput(const float* values,
                                  const std::vector<size_t>& shape,
                                  const char* name) {
  size_t at = 0;
  while (allFiniteAndNotNegative(values + at, 1)) {
    at++;
  }
  std::string place;
  for (size_t d = shape.size(), rest = at; d-- > 0;) {
    place = fmt::format("{}{}{}", rest % shape[d], place.empty() ? "" : ", ",
                        place);
    rest /= shape[d];
  }
  throw std::invalid_argument(fmt::format(
      "{} must hold finite numbers of at least 0, but {}[{}] is {}.", name,
      name, place, floatText(values[at])));
}

// Values checked at once by one thread: a large array's blocks are checked
// in parallel.
constexpr size_t kCheckBlock = size_t{1} << 16;

// One pass over the whole array, the place of a refused value sought only
// when there is one.
void checkCostInputs(const float* values, const std::vector<size_t>& shape,
                     const char* name) {
  size_t count = elementsOf(shape);
  size_t blocks = (count + kCheckBlock - 1) / kCheckBlock;
  std::atomic<bool> usable{true};
  parallelForEach(blocks, /* serial_small= */ true, [&](size_t block) {
    size_t begin = block * kCheckBlock;
    if (!allFiniteAndNotNegative(values + begin,
                                 std::min(kCheckBlock, count - begin))) {
      usable.store(false, std::memory_order_relaxed);
    }
  });
  if (!usable.load(std::memory_order_relaxed)) {
    refuseCostInput(values, shape, name);
  }
}

}  // namespace

BeamList beamSearch(const float* probabilities, uint32_t steps,
                    uint32_t classes, const float* transitions,
                    uint32_t beam_size) {
  checkCostInputs(probabilities, {steps, classes}, "probabilities");
  checkCostInputs(transitions, {classes, classes}, "transition_matrix");
  Transitions matrix(transitions, 1, steps, classes, beam_size);
  return RowSearch(steps, classes, matrix, beam_size).run(probabilities);
}

std::vector<BeamList> beam_search(const float* probabilities,
                                  const std::vector<size_t>& probability_shape,
                                  const float* transitions,
                                  const std::vector<size_t>& transition_shape,
                                  uint32_t beam_size) {
  if (probability_shape.size() != 3) {
    throw std::invalid_argument("probabilities should be 3D array.");
  }
  if (transition_shape.size() != 2) {
    throw std::invalid_argument("Transition matrix should be 2D array.");
  }
  for (const auto* shape : {&probability_shape, &transition_shape}) {
    for (size_t size : *shape) {
      if (size > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument(
            "beam_search array dimensions must fit in 32 bits.");
      }
    }
  }
  auto batch = static_cast<uint32_t>(probability_shape[0]);
  auto steps = static_cast<uint32_t>(probability_shape[1]);
  auto classes = static_cast<uint32_t>(probability_shape[2]);
  if (classes != transition_shape[0] || classes != transition_shape[1]) {
    throw std::invalid_argument(
        "transition matrix shape does not match output dimension of "
        "probabilities.");
  }
  if (beam_size == 0) {
    throw std::invalid_argument("beam_size must be at least 1.");
  }
  checkCostInputs(transitions, transition_shape, "transition_matrix");

  Transitions matrix(transitions, batch, steps, classes, beam_size);
  size_t row_size = static_cast<size_t>(steps) * classes;
  // One search per thread, its buffers kept from row to row.
  std::vector<std::unique_ptr<RowSearch>> searches(
      static_cast<size_t>(std::max(1, omp_get_max_threads())));
  std::vector<BeamList> results(batch);
  // Each row's probabilities are checked just before its search reads them,
  // so the check's pass brings them into cache rather than taking one more
  // trip to memory. A refused row is not searched; the batch is refused
  // after the loop, naming the first refused value.
  std::atomic<bool> usable{true};
  parallelForEach(batch, /* serial_small= */ false, [&](size_t r) {
    const float* row = probabilities + r * row_size;
    if (!allFiniteAndNotNegative(row, row_size)) {
      usable.store(false, std::memory_order_relaxed);
      return;
    }
    auto thread = static_cast<size_t>(omp_get_thread_num());
    auto& search = searches.at(thread);
    if (!search) {
      search =
          std::make_unique<RowSearch>(steps, classes, matrix, beam_size);
    }
    results[r] = search->run(row);
  });
  if (!usable.load(std::memory_order_relaxed)) {
    refuseCostInput(probabilities, probability_shape, "probabilities");
  }
  return results;
}

}  // namespace velmora::search

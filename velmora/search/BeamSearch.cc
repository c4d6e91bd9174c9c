#include <velmora/search/BeamSearch.h>

#include <velmora/utils/FmaClones.h>
#include <velmora/utils/ParallelExceptions.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::search {

namespace {

// Lower cost first, with NaN above every number: a total order, so the heap
// stays well formed whatever the inputs hold.
inline bool lowerCost(float a, float b) {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

struct Candidate {
  float cost;
  uint32_t beam;  // index in the current beam list
  uint32_t cls;
};

inline bool candidateBelow(const Candidate& a, const Candidate& b) {
  return lowerCost(a.cost, b.cost);
}

// A max-heap by cost: its front is the worst candidate held. Puts `c`, which
// costs less than the front, in the front's place.
void replaceTop(std::vector<Candidate>& heap, const Candidate& c) {
  size_t n = heap.size();
  size_t i = 0;
  while (true) {
    size_t child = 2 * i + 1;
    if (child >= n) {
      break;
    }
    if (child + 1 < n && candidateBelow(heap[child], heap[child + 1])) {
      child++;
    }
    if (!candidateBelow(c, heap[child])) {
      break;
    }
    heap[i] = heap[child];
    i = child;
  }
  heap[i] = c;
}

// The logarithms of the whole matrix pay off when there are at least as
// many step rows as classes to read them; otherwise each candidate takes
// its own logarithm (the same single-precision value).
bool tabulateLogTransitions(uint64_t rows_times_steps, uint32_t classes) {
  return classes > 0 && rows_times_steps >= classes;
}

// The candidates of one step, at most beam_size of them: a max-heap by cost
// whose front is the worst held.
class StepHeap {
 public:
  explicit StepHeap(uint32_t beam_size) : _beam_size(beam_size) {}

  void reset(size_t num_candidates) {
    _heap.clear();
    _heap.reserve(std::min<size_t>(_beam_size, num_candidates) + 1);
    _full = false;
    _top = 0.0f;
  }

  // Whether a candidate of this cost is turned away: the common case once
  // the heap is full, decided by one comparison unless the worst held is NaN.
  bool rejects(float cost) const {
    if (!_full) {
      return false;
    }
    if (!std::isnan(_top)) {
      return !(cost < _top);
    }
    return !lowerCost(cost, _top);
  }

  void admit(const Candidate& candidate) {
    if (_full) {
      replaceTop(_heap, candidate);
    } else {
      _heap.push_back(candidate);
      std::push_heap(_heap.begin(), _heap.end(), candidateBelow);
      _full = _heap.size() == _beam_size;
    }
    _top = _heap.front().cost;
  }

  size_t size() const { return _heap.size(); }
  bool full() const { return _full; }
  // The worst cost held; meaningful once anything is held.
  float top() const { return _top; }

  // Takes the worst candidate held off the heap.
  Candidate popTop() {
    std::pop_heap(_heap.begin(), _heap.end(), candidateBelow);
    Candidate top = _heap.back();
    _heap.pop_back();
    return top;
  }

 private:
  std::vector<Candidate> _heap;
  uint32_t _beam_size;
  bool _full = false;
  float _top = 0.0f;
};

// Candidate costs made at once: a few beams' worth of a row of classes.
constexpr size_t kBlockCosts = 4096;

// out[c] = (beam_cost - log_p[c]) - log_t[c], in that order.
VELMORA_VECTOR_CLONES void subtractCosts(float beam_cost, const float* log_p,
                                         const float* log_t, float* out,
                                         size_t n) {
#pragma omp simd
  for (size_t c = 0; c < n; c++) {
    out[c] = (beam_cost - log_p[c]) - log_t[c];
  }
}

// One row's search. `log_transitions`, when given, holds std::log of every
// transition entry; otherwise each candidate takes its own.
BeamList searchRow(const float* probabilities, uint32_t steps,
                   uint32_t classes, const float* transitions,
                   const float* log_transitions, uint32_t beam_size) {
  if (steps == 0) {
    return {{{}, 0.0f}};
  }
  // The current beam list: costs and last classes; how each beam of each
  // step's list came to be is kept as parent links.
  std::vector<float> costs{0.0f};
  std::vector<uint32_t> lasts{0};
  std::vector<std::vector<Candidate>> history(steps);
  std::vector<float> log_p(classes);
  // The first step has no transition term: subtracting 0 leaves every cost
  // as it is.
  std::vector<float> zeros(classes, 0.0f);
  std::vector<const float*> rows;
  std::vector<float> block_costs;
  StepHeap heap(beam_size);

  for (uint32_t t = 0; t < steps; t++) {
    const float* p = probabilities + static_cast<size_t>(t) * classes;
    for (uint32_t c = 0; c < classes; c++) {
      log_p[c] = std::log(p[c]);
    }
    size_t num_beams = costs.size();
    if (num_beams == 0) {
      break;  // no classes: the list stays empty
    }
    heap.reset(classes * num_beams);
    rows.resize(num_beams);
    for (size_t j = 0; j < num_beams; j++) {
      rows[j] = t == 0 ? zeros.data()
                       : (log_transitions ? log_transitions : transitions) +
                             static_cast<size_t>(lasts[j]) * classes;
    }
    // The candidate costs of a block of classes are made beam by beam, each
    // beam's transition row read in order, and then offered classes outer,
    // beams inner.
    size_t block = std::max<size_t>(1, kBlockCosts / num_beams);
    for (size_t c0 = 0; c0 < classes; c0 += block) {
      size_t width = std::min<size_t>(block, classes - c0);
      // Wide rows a cache line apart from any power of two, so that reading
      // down the beams does not keep evicting itself.
      size_t stride = width >= 16 ? width + 16 : width;
      block_costs.resize(num_beams * stride);
      for (size_t j = 0; j < num_beams; j++) {
        float* out = block_costs.data() + j * stride;
        const float* lp = log_p.data() + c0;
        const float* lt = rows[j] + c0;
        float beam_cost = costs[j];
        if (log_transitions || t == 0) {
          subtractCosts(beam_cost, lp, lt, out, width);
        } else {
          for (size_t c = 0; c < width; c++) {
            out[c] = (beam_cost - lp[c]) - std::log(lt[c]);
          }
        }
      }
      // Once the heap is full and its worst cost a number, one comparison
      // with a copy of that cost turns a candidate away.
      bool quick = heap.full() && !std::isnan(heap.top());
      float top = heap.top();
      for (size_t c = 0; c < width; c++) {
        for (size_t j = 0; j < num_beams; j++) {
          float cost = block_costs[j * stride + c];
          if (quick ? !(cost < top) : heap.rejects(cost)) {
            continue;
          }
          heap.admit({cost, static_cast<uint32_t>(j),
                      static_cast<uint32_t>(c0 + c)});
          quick = heap.full() && !std::isnan(heap.top());
          top = heap.top();
        }
      }
    }
    // Taken off the top one by one: the new list runs from the highest cost
    // to the lowest.
    auto& step = history[t];
    step.resize(heap.size());
    costs.resize(step.size());
    lasts.resize(step.size());
    for (size_t i = 0; i < step.size(); i++) {
      step[i] = heap.popTop();
      costs[i] = step[i].cost;
      lasts[i] = step[i].cls;
    }
  }

  size_t n = costs.size();
  BeamList result(n);
  for (size_t i = 0; i < n; i++) {
    // The last list reversed: lowest cost first.
    ScoredSequence& out = result[n - 1 - i];
    out.second = costs[i];
    out.first.resize(steps);
    size_t at = i;
    for (uint32_t t = steps; t-- > 0;) {
      out.first[t] = history[t][at].cls;
      at = history[t][at].beam;
    }
  }
  return result;
}

std::vector<float> logTransitions(const float* transitions, uint32_t classes) {
  size_t size = static_cast<size_t>(classes) * classes;
  std::vector<float> logs(size);
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < size; i++) {
    logs[i] = std::log(transitions[i]);
  }
  return logs;
}

}  // namespace

BeamList beamSearch(const float* probabilities, uint32_t steps,
                    uint32_t classes, const float* transitions,
                    uint32_t beam_size) {
  std::vector<float> logs;
  if (steps > 1 && tabulateLogTransitions(steps, classes)) {
    logs = logTransitions(transitions, classes);
  }
  return searchRow(probabilities, steps, classes, transitions,
                   logs.empty() ? nullptr : logs.data(), beam_size);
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

  std::vector<float> logs;
  if (steps > 1 && tabulateLogTransitions(uint64_t{batch} * steps, classes)) {
    logs = logTransitions(transitions, classes);
  }
  const float* log_transitions = logs.empty() ? nullptr : logs.data();
  size_t row_size = static_cast<size_t>(steps) * classes;

  std::vector<BeamList> results(batch);
  parallelForEach(batch, /* serial_small= */ false, [&](size_t r) {
    results[r] = searchRow(probabilities + r * row_size, steps, classes,
                           transitions, log_transitions, beam_size);
  });
  return results;
}

}  // namespace velmora::search

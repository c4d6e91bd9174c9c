#include <velmora/search/BeamSearch.h>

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

// One row's search. `log_transitions`, when given, holds std::log of every
// transition entry.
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
  std::vector<Candidate> heap;

  for (uint32_t t = 0; t < steps; t++) {
    const float* p = probabilities + static_cast<size_t>(t) * classes;
    for (uint32_t c = 0; c < classes; c++) {
      log_p[c] = std::log(p[c]);
    }
    size_t num_beams = costs.size();
    heap.clear();
    heap.reserve(std::min<size_t>(beam_size, classes * num_beams) + 1);
    bool full = false;
    float top = 0.0f;
    for (uint32_t c = 0; c < classes; c++) {
      for (size_t j = 0; j < num_beams; j++) {
        float cost = costs[j] - log_p[c];
        if (t > 0) {
          size_t at = static_cast<size_t>(lasts[j]) * classes + c;
          cost = cost - (log_transitions ? log_transitions[at]
                                         : std::log(transitions[at]));
        }
        Candidate candidate{cost, static_cast<uint32_t>(j), c};
        if (full) {
          if (!lowerCost(cost, top)) {
            continue;
          }
          replaceTop(heap, candidate);
          top = heap.front().cost;
        } else {
          heap.push_back(candidate);
          std::push_heap(heap.begin(), heap.end(), candidateBelow);
          if (heap.size() == beam_size) {
            full = true;
            top = heap.front().cost;
          }
        }
      }
    }
    // Taken off the top one by one: the new list runs from the highest cost
    // to the lowest.
    auto& step = history[t];
    step.resize(heap.size());
    costs.resize(heap.size());
    lasts.resize(heap.size());
    for (size_t i = 0; i < step.size(); i++) {
      std::pop_heap(heap.begin(), heap.end(), candidateBelow);
      step[i] = heap.back();
      heap.pop_back();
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
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (uint32_t r = 0; r < batch; r++) {
    errors.run([&] {
      results[r] = searchRow(probabilities + r * row_size, steps, classes,
                             transitions, log_transitions, beam_size);
    });
  }
  errors.rethrow();
  return results;
}

}  // namespace velmora::search

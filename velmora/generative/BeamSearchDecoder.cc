#include <velmora/generative/GenerativeModel.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace velmora::tovel {

namespace {

// One extension of a beam by one id.
struct Candidate {
  double score;
  uint32_t beam;
  uint32_t token;
};

// A binary max-heap on the score whose rules fix the order among equal
// scores: an entry moves up only past a strictly smaller parent, and a
// removal lets the left child move up unless the right one is strictly
// larger.
class CandidateHeap {
 public:
  // A width far beyond the candidates offered must not reserve memory for it.
  explicit CandidateHeap(uint64_t capacity) {
    _entries.reserve(std::min<uint64_t>(capacity, uint64_t{1} << 16) + 1);
  }

  size_t size() const { return _entries.size(); }
  const Candidate& top() const { return _entries.front(); }

  void push(const Candidate& candidate) {
    _entries.push_back(candidate);
    siftUp(_entries.size() - 1);
  }

  Candidate pop() {
    Candidate root = _entries.front();
    size_t n = _entries.size();
    size_t hole = 0;
    for (size_t child = 1; child < n; child = 2 * hole + 1) {
      if (child + 1 < n &&
          _entries[child].score < _entries[child + 1].score) {
        child++;
      }
      _entries[hole] = _entries[child];
      hole = child;
    }
    if (hole != n - 1) {
      _entries[hole] = _entries[n - 1];
      _entries.pop_back();
      siftUp(hole);
    } else {
      _entries.pop_back();
    }
    return root;
  }

 private:
  void siftUp(size_t pos) {
    Candidate moving = _entries[pos];
    while (pos > 0) {
      size_t parent = (pos - 1) / 2;
      if (!(_entries[parent].score < moving.score)) {
        break;
      }
      _entries[pos] = _entries[parent];
      pos = parent;
    }
    _entries[pos] = moving;
  }

  std::vector<Candidate> _entries;
};

// A row tempered by T: each entry p becomes p^(1/T) over the sum of those
// powers. Only the log-probabilities of the entries chosen are needed, in
// double precision and taken from the largest entry, where the power is 1:
// (ln p - ln max) / T - ln(sum), the sum lying in [1, len]. Nothing over- or
// underflows that matters, and the order of the entries is theirs, so the
// untempered row's top entries are the tempered row's.
class TemperedRow {
 public:
  TemperedRow(const float* row, uint32_t len, float temperature)
      : _inverse(1.0 / static_cast<double>(temperature)) {
    float largest = 0.0f;
    for (uint32_t i = 0; i < len; i++) {
      largest = std::max(largest, row[i]);
    }
    // A row left all zero by the filter stays zero.
    if (largest == 0.0f) {
      return;
    }
    _log_largest = std::log(static_cast<double>(largest));
    double sum = 0.0;
    for (uint32_t i = 0; i < len; i++) {
      if (row[i] > 0.0f) {
        sum += std::exp(
            (std::log(static_cast<double>(row[i])) - _log_largest) * _inverse);
      }
    }
    _log_sum = std::log(sum);
  }

  double logProbability(float p) const {
    if (!(p > 0.0f)) {
      return -std::numeric_limits<double>::infinity();
    }
    return (std::log(static_cast<double>(p)) - _log_largest) * _inverse -
           _log_sum;
  }

 private:
  double _inverse;
  double _log_largest = 0.0;
  double _log_sum = 0.0;
};

}  // namespace

BeamSearchDecoder::BeamSearchDecoder(GenerativeModelPtr model,
                                     std::vector<uint32_t> prompt,
                                     const std::vector<uint32_t>& input_tokens,
                                     size_t prediction_chunk_size,
                                     size_t max_predictions, size_t beam_width,
                                     std::optional<float> temperature)
    : _model(std::move(model)),
      _n_input_tokens(input_tokens.size()),
      _prediction_chunk_size(prediction_chunk_size),
      _max_predictions(max_predictions),
      _beam_width(beam_width),
      _temperature(temperature),
      _candidate_sequences{input_tokens},
      _prompt(std::move(prompt)),
      _candidate_scores{0.0} {}

std::optional<std::vector<uint32_t>> BeamSearchDecoder::next() {
  const uint64_t length = _candidate_sequences.front().size();
  const uint64_t steps = std::min<uint64_t>(
      _prediction_chunk_size, _max_predictions + _n_input_tokens - length);
  if (steps == 0) {
    return std::nullopt;
  }
  for (uint64_t i = 0; i < steps; i++) {
    step();
  }
  const auto& best = _candidate_sequences.back();
  return std::vector<uint32_t>(
      best.begin() + static_cast<std::ptrdiff_t>(_n_input_tokens), best.end());
}

void BeamSearchDecoder::filterRepeats(const std::vector<uint32_t>& beam,
                                      float* row) const {
  const auto& gated = _model->gatedRepeatTokens();
  const auto& exempt = _model->exemptRepeatTokens();
  const float threshold = _model->repeatThreshold();
  size_t from = beam.size() > _max_predictions ? beam.size() - _max_predictions
                                               : 0;
  for (size_t i = from; i < beam.size(); i++) {
    uint32_t t = beam[i];
    if (gated.count(t)) {
      if (row[t] < threshold) {
        row[t] = 0.0f;
      }
    } else if (!exempt.count(t)) {
      row[t] = 0.0f;
    }
  }
}

void BeamSearchDecoder::step() {
  TensorPtr probs =
      _model->backend()->nextTokenProbs(_prompt, _candidate_sequences);
  const size_t n_beams = _candidate_sequences.size();
  if (probs->batchSize() < n_beams) {
    throw std::runtime_error("Expected one probability row per candidate.");
  }

  // Every window id must index its row before any row is filtered.
  for (size_t b = 0; b < n_beams; b++) {
    const auto& beam = _candidate_sequences[b];
    const TovelVector& row = probs->getVector(b);
    size_t from =
        beam.size() > _max_predictions ? beam.size() - _max_predictions : 0;
    for (size_t i = from; i < beam.size(); i++) {
      if (beam[i] >= row.len) {
        throw std::invalid_argument(
            "Token id " + std::to_string(beam[i]) +
            " is out of range for a model that predicts " +
            std::to_string(row.len) + " tokens.");
      }
    }
  }

  CandidateHeap heap(_beam_width);
  for (size_t b = 0; b < n_beams; b++) {
    TovelVector& row = probs->getVector(b);
    filterRepeats(_candidate_sequences[b], row.activations);
    std::optional<TemperedRow> tempered;
    if (_temperature) {
      tempered.emplace(row.activations, row.len, *_temperature);
    }
    const uint32_t k =
        static_cast<uint32_t>(std::min<uint64_t>(_beam_width, row.len));
    // Ascending (probability, id) order, the same before and after
    // tempering.
    for (const auto& [p, t] : row.topKNeuronsSorted(k)) {
      double score =
          _candidate_scores[b] -
          (tempered ? tempered->logProbability(p)
                    : static_cast<double>(std::log(p)));
      if (heap.size() < _beam_width || score < heap.top().score) {
        heap.push({score, static_cast<uint32_t>(b), t});
        if (heap.size() > _beam_width) {
          heap.pop();
        }
      }
    }
  }
  if (heap.size() == 0) {
    throw std::runtime_error("The backend returned empty probability rows.");
  }

  std::vector<std::vector<uint32_t>> sequences;
  std::vector<double> scores;
  sequences.reserve(heap.size());
  scores.reserve(heap.size());
  while (heap.size() > 0) {
    Candidate c = heap.pop();
    std::vector<uint32_t> sequence;
    sequence.reserve(_candidate_sequences[c.beam].size() + 1);
    sequence = _candidate_sequences[c.beam];
    sequence.push_back(c.token);
    sequences.push_back(std::move(sequence));
    scores.push_back(c.score);
  }
  _candidate_sequences = std::move(sequences);
  _candidate_scores = std::move(scores);
}

}  // namespace velmora::tovel

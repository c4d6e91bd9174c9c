/*
 * Interleaves lines from several sources by weighted random choice. The constructor checks the
 * weights and turns them into rising bounds in [0, 1); drawIndex places a random number among
 * those bounds, and nextLine reads from the source it lands on. nextBatch goes through nextLine,
 * so batches and single lines advance the same generator and the same sources.
 */
#include <velmora/dataset/UnifiedDataSource.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmora::dataset {

UnifiedDataSource::UnifiedDataSource(std::vector<DataSourcePtr> sources,
                                     const std::vector<double>& probabilities,
                                     uint32_t stop_source_index, uint32_t seed)
    : _sources(std::move(sources)),
      _generator(seed),
      _stop_index(stop_source_index) {
  // The parameter has been moved from by now, so the checks read _sources.
  if (_sources.size() != probabilities.size()) {
    throw std::invalid_argument(
        "Mismatch in counts: data sources and probabilities.");
  }
  // Refused here because each of them would make the draw index nothing, or
  // make the mixed stream never end.
  if (_sources.empty()) {
    throw std::invalid_argument(
        "UnifiedDataSource needs at least one data source.");
  }
  double sum = 0.0;
  for (double p : probabilities) {
    if (!std::isfinite(p) || p < 0.0) {
      throw std::invalid_argument(
          "UnifiedDataSource probabilities must be finite and non-negative.");
    }
    sum += p;
  }
  // Finite weights can still add up to infinity, which would turn each normalised weight into 0 or
  // NaN.
  if (!(sum > 0.0) || !std::isfinite(sum)) {
    throw std::invalid_argument(
        "UnifiedDataSource probabilities must have a positive finite sum.");
  }
  if (_stop_index >= _sources.size()) {
    throw std::invalid_argument(
        "stop_data_source_id " + std::to_string(_stop_index) +
        " does not name one of the " + std::to_string(_sources.size()) +
        " data sources.");
  }
  if (probabilities[_stop_index] == 0.0) {
    throw std::invalid_argument(
        "The stop data source must have a positive probability, otherwise "
        "the data would never end.");
  }
  double running = 0.0;
  // The last bound is left out because whatever lies past the others belongs to the last source.
  // Weights 1, 1, 2 give the bounds 0.25 and 0.5, so 0.6 picks index 2.
  for (size_t i = 0; i + 1 < probabilities.size(); i++) {
    running += probabilities[i] / sum;
    _cumulative.push_back(running);
  }
}

uint32_t UnifiedDataSource::drawIndex() {
  // Two 32-bit outputs make one uniform double in [0, 1).
  double a = _generator();
  // Separate statements fix the order of the two generator calls; inside one expression it would
  // be unspecified and a seed might not repeat its mix.
  double b = _generator();
  double u = (a + b * 4294967296.0) / 18446744073709551616.0;
  // The largest outputs round up to exactly 1.0. With weights 1 and 0 the only bound is 1.0, so
  // that value would pick the zero-weight source.
  if (u >= 1.0) {
    u = std::nextafter(1.0, 0.0);
  }
  return static_cast<uint32_t>(
      std::upper_bound(_cumulative.begin(), _cumulative.end(), u) -
      _cumulative.begin());
}

std::optional<LineBatch> UnifiedDataSource::nextBatch(size_t target) {
  return gatherLines(target, [this] { return nextLine(); });
}

std::optional<std::string> UnifiedDataSource::nextLine() {
  uint32_t index = drawIndex();
  auto line = _sources[index]->nextLine();
  if (line || index == _stop_index) {
    return line;
  }
  _sources[index]->restart();
  return _sources[index]->nextLine();
}

std::string UnifiedDataSource::resourceName() const {
  std::string name;
  for (const auto& source : _sources) {
    name += source->resourceName() + " ";
  }
  return name;
}

bool UnifiedDataSource::canRewind() const {
  return std::all_of(_sources.begin(), _sources.end(),
                     [](const auto& source) { return source->canRewind(); });
}

void UnifiedDataSource::restart() {
  for (const auto& source : _sources) {
    source->restart();
  }
}

}  // namespace velmora::dataset

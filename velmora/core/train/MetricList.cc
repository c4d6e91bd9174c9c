/*
 * Runs a group of metrics as one: it records whole batches in parallel, reads the values into a
 * history, a text or a list of pairs, and builds metrics from their names. A caller records
 * batches, reads or appends the values, and then resets before the next pass, because reading
 * clears nothing. The list shares its metric objects with the map it was built from, so their
 * counts and names are visible through both. Values can be swapped afterwards in the history,
 * which leaves the metrics' own counters untouched.
 */
#include <velmora/core/train/MetricList.h>

#include <velmora/core/Model.h>
#include <velmora/core/train/MetricNames.h>
#include <velmora/utils/ParallelExceptions.h>

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

namespace velmora::tovel::metrics {

MetricList::MetricList(const MetricMap& metrics) {
  _metrics.reserve(metrics.size());
  for (const auto& [name, metric] : metrics) {
    // The name is stored in the shared metric itself, so one object under two keys would carry the
    // key visited last.
    metric->setName(name);
    _metrics.push_back(metric);
  }
}

void MetricList::recordBatch(uint32_t batch_size) {
  if (_metrics.empty()) {
    return;
  }
  // This must finish before the loop starts, because it sizes the slots that the threads then
  // write.
  for (const auto& metric : _metrics) {
    metric->beginBatch(batch_size);
  }
  // An exception may not leave an OpenMP parallel region, so each sample runs through this
  // collector. If one metric throws, the metrics after it do not record that sample.
  ParallelExceptions errors;
#pragma omp parallel for schedule(static)
  for (uint32_t i = 0; i < batch_size; i++) {
    errors.run(i, [&] {
      for (const auto& metric : _metrics) {
        metric->record(i);
      }
    });
  }
  // Batches are closed before the rethrow, so a failed record does not leave the metrics in batch
  // mode.
  for (const auto& metric : _metrics) {
    metric->endBatch();
  }
  errors.rethrow();
}

void MetricList::updateHistory(HistoryMap& history) const {
  for (const auto& metric : _metrics) {
    // The first value under a name creates its list; later calls append one value each.
    history[metric->name()].push_back(metric->value());
  }
}

std::string MetricList::summary() const {
  std::ostringstream out;
  // A locale set by the caller must not change the numbers.
  out.imbue(std::locale::classic());
  for (const auto& metric : _metrics) {
    out << metric->name() << "=" << metric->value() << " ";
  }
  return out.str();
}

MetricValues MetricList::values() const {
  MetricValues values;
  values.reserve(_metrics.size());
  for (const auto& metric : _metrics) {
    values.emplace_back(metric->name(), metric->value());
  }
  return values;
}

void MetricList::replaceLastValues(HistoryMap& history,
                                   const MetricValues& new_values) const {
  // Together with the checks below, equal counts mean that no metric is left out. For two metrics,
  // the pairs "loss", "loss" pass this test but fail on the repeated name.
  if (new_values.size() != _metrics.size()) {
    throw std::invalid_argument(
        "The number of metric values must match the number of metrics.");
  }
  // Every pair is checked before any value changes, so a bad reply from a
  // peer cannot leave the history half replaced or grow lists of its own.
  std::unordered_set<std::string> own;
  for (const auto& metric : _metrics) {
    own.insert(metric->name());
  }
  std::unordered_set<std::string> seen;
  for (const auto& [name, value] : new_values) {
    // Looks the name up with find, since operator[] would insert an empty list for an unknown
    // name.
    auto it = history.find(name);
    if (!own.count(name) || !seen.insert(name).second || it == history.end() ||
        it->second.empty()) {
      throw std::invalid_argument("Cannot replace the value of metric '" +
                                  name +
                                  "': it is not a metric of this run, or it "
                                  "is named twice, or it has no value yet.");
    }
  }
  for (const auto& [name, value] : new_values) {
    // The loop above has shown that the name exists and its list is not empty, which back()
    // requires.
    history[name].back() = value;
  }
}

void MetricList::reset() {
  for (const auto& metric : _metrics) {
    // This discards what was counted so far, so values must be read first.
    metric->reset();
  }
}

namespace {

[[noreturn]] void throwUnsupported(const std::string& name) {
  throw std::invalid_argument("Metric '" + name + "' is not yet supported.");
}

// k of a name "<prefix>k"; a k past 32 bits would silently become another
// k, so such a name is refused.
uint32_t parseK(const std::string& name, std::string_view prefix) {
  // Callers have already matched the pattern, so an empty result here means that k does not fit:
  // 4294967295 is accepted and 4294967296 refused.
  auto k = metric_names::readAtK(name, prefix);
  if (!k) {
    throwUnsupported(name);
  }
  return *k;
}

// The float at the start of the text between "(" and the closing ")"; one
// beyond the float range is refused like any other unusable name.
float parseThreshold(const std::string& name) {
  size_t open = name.find('(');
  try {
    // For "f_measure(0.25)" the size is 15 and open is 9, so 4 characters from position 10 give
    // "0.25". The matched text starts with the digit 0, so a number is always found and only the
    // range can fail.
    return metric_names::readFloat(
        std::string_view(name).substr(open + 1, name.size() - open - 2));
  } catch (const std::out_of_range&) {
    throwUnsupported(name);
  }
}

}  // namespace

MetricMap fromMetricNames(const std::shared_ptr<Model>& model,
                          const std::vector<std::string>& names,
                          const std::string& prefix) {
  const auto& losses = model->losses();
  // A name says nothing about which loss, output or label it means, so there must be exactly one
  // of each to choose.
  if (losses.size() != 1 || losses.front()->outputsUsed().size() != 1 ||
      losses.front()->labels().size() != 1) {
    throw std::invalid_argument(
        "Can only specify metrics by their name for models with a single loss "
        "function which is applied to a single output/label.");
  }
  const ComputationPtr& outputs = model->outputs().at(0);
  const ComputationPtr& labels = model->labels().at(0);
  const LossPtr& loss = losses.front();

  constexpr std::string_view kPrecision = "precision@";
  constexpr std::string_view kRecall = "recall@";

  MetricMap metrics;
  for (const auto& name : names) {
    MetricPtr metric;
    if (name == "loss") {
      metric = std::make_shared<LossMetric>(loss);
    } else if (name == "categorical_accuracy") {
      metric = std::make_shared<CategoricalAccuracy>(outputs, labels);
    } else if (metric_names::matchesAtK(name, kPrecision)) {
      metric = std::make_shared<PrecisionAtK>(outputs, labels,
                                              parseK(name, kPrecision));
    } else if (metric_names::matchesAtK(name, kRecall)) {
      metric =
          std::make_shared<RecallAtK>(outputs, labels, parseK(name, kRecall));
    } else if (metric_names::matchesFMeasure(name)) {
      metric = std::make_shared<FMeasure>(outputs, labels, parseThreshold(name),
                                          1.0f);
    } else {
      // One unsupported name fails the whole call, and no partial map is returned.
      throwUnsupported(name);
    }
    // The prefix is added only to the key; matching used the bare name. A name given twice keeps
    // one entry, holding the metric built last.
    metrics[prefix + name] = std::move(metric);
  }
  return metrics;
}

}  // namespace velmora::tovel::metrics

/*
 * Turns metric families into exposition text. A family's write emits its header lines, then hands
 * each member to the writeSamples overload for its metric type, which formats the values and
 * builds lines through appendSample. The family's mutex guards only the member list; the metric
 * values are atomics that other threads may change during a write.
 */
#include <velmora/telemetry/MetricFamily.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace velmora::telemetry {

namespace {

// Shortest round-trip text, independent of the process locale; plain
// decimals where they stay short.
std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  auto magnitude = std::fabs(value);
  // Both forms are the shortest that read back to the same double: 0.005 stays "0.005", while 1e15
  // becomes "1e+15". The range keeps fixed output far below the 64 characters of the buffer, so
  // the result's error code is not consulted.
  auto format = (magnitude == 0.0 || (magnitude >= 1e-6 && magnitude < 1e15))
                    ? std::chars_format::fixed
                    : std::chars_format::general;
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

std::string formatNumber(uint64_t value) { return std::to_string(value); }

void appendEscaped(std::string& out, const std::string& text,
                   bool escape_quotes) {
  // One pass over the input, so the backslashes it adds are not escaped again. A label value a"b
  // becomes a\"b, while help text keeps its quotes as they are.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && escape_quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// name{a="x",b="y"} value, with an optional extra label written last.
void appendSample(std::string& out, const std::string& name,
                  const Labels& labels, const std::string& value,
                  const std::pair<std::string, std::string>* extra = nullptr) {
  out += name;
  if (!labels.empty() || extra) {
    out += '{';
    bool first = true;
    auto label = [&](const std::pair<std::string, std::string>& entry) {
      if (!first) out += ',';
      first = false;
      out += entry.first;
      out += "=\"";
      appendEscaped(out, entry.second, /* escape_quotes= */ true);
      out += '"';
    };
    for (const auto& entry : labels) label(entry);
    if (extra) label(*extra);
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

void writeSamples(std::string& out, const std::string& name,
                  const Labels& labels, const Histogram& metric) {
  HistogramSnapshot snapshot = metric.snapshot();
  const auto& bounds = metric.bounds();
  // There is one more count than there are bounds, and that last one is written as "+Inf". With
  // bounds {0.5, 1} and observations 0.25, 0.75 and 3, the buckets read 1, 2 and 3, the sum 4 and
  // the count 3.
  for (size_t b = 0; b < snapshot.cumulative_counts.size(); b++) {
    std::pair<std::string, std::string> le(
        "le", b < bounds.size() ? formatNumber(bounds[b]) : "+Inf");
    appendSample(out, name + "_bucket", labels,
                 formatNumber(snapshot.cumulative_counts[b]), &le);
  }
  appendSample(out, name + "_sum", labels, formatNumber(snapshot.sum));
  appendSample(out, name + "_count", labels, formatNumber(snapshot.count));
}

void writeSamples(std::string& out, const std::string& name,
                  const Labels& labels, const Counter& metric) {
  appendSample(out, name, labels, formatNumber(metric.value()));
}

// The pointer only selects the overload by type and is never read, so write can pass null.
const char* typeName(const Histogram*) { return "histogram"; }
const char* typeName(const Counter*) { return "counter"; }

}  // namespace

template <typename Metric>
MetricFamily<Metric>::MetricFamily(std::string name, std::string help)
    : _name(std::move(name)), _help(std::move(help)) {}

template <typename Metric>
Metric& MetricFamily<Metric>::addMember(const Labels& labels,
                                        std::unique_ptr<Metric> metric) {
  // Held over both the search and the insertion, so two threads cannot add the same label set.
  // Labels compare in order.
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& [existing, member] : _members) {
    if (existing == labels) {
      throw std::invalid_argument("Metric '" + _name +
                                  "' already has a member with these labels.");
    }
  }
  _members.emplace_back(labels, std::move(metric));
  // The metric lives on the heap, so this reference survives the vector's growth.
  return *_members.back().second;
}

template <typename Metric>
void MetricFamily<Metric>::write(std::string& out) const {
  out += "# HELP ";
  out += _name;
  out += ' ';
  appendEscaped(out, _help, /* escape_quotes= */ false);
  out += "\n# TYPE ";
  out += _name;
  out += ' ';
  out += typeName(static_cast<const Metric*>(nullptr));
  out += '\n';
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& [labels, metric] : _members) {
    writeSamples(out, _name, labels, *metric);
  }
}

// The member bodies are visible only here, so each metric type needs its instantiation in this
// place, along with overloads of writeSamples and typeName.
template class MetricFamily<Histogram>;
template class MetricFamily<Counter>;

// Throws on invalid bounds before the family is touched, and on labels already present.
Histogram& HistogramFamily::add(const Labels& labels,
                                std::vector<double> bounds) {
  return addMember(labels, std::make_unique<Histogram>(std::move(bounds)));
}

Counter& CounterFamily::add(const Labels& labels) {
  return addMember(labels, std::make_unique<Counter>());
}

}  // namespace velmora::telemetry

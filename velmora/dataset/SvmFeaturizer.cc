#include <velmora/dataset/SvmFeaturizer.h>

#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/utils/ParallelExceptions.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::dataset {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Where a label or a pair may end: a blank, the end of the line or its
// terminator.
bool endsField(const char* pos, const char* end) {
  return pos >= end || isBlank(*pos) || *pos == '\r' || *pos == '\n';
}

std::invalid_argument notAnSvmLine(const std::string& line) {
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::invalid_argument(
      "Invalid SVM line \"" + std::string(text) +
      "\": expected comma-separated labels, then index:value pairs with "
      "unsigned indices.");
}

}  // namespace

bool SvmFeaturizer::parseLine(const std::string& line, TovelVector& data,
                              TovelVector& label_vector) const {
  const char* pos = line.data();
  const char* end = pos + line.size();

  // Scratch lists reused from line to line by each thread; the vectors made
  // from them own copies.
  thread_local std::vector<uint32_t> labels;
  thread_local std::vector<float> label_values;
  thread_local std::vector<uint32_t> indices;
  thread_local std::vector<float> values;
  labels.clear();
  indices.clear();
  values.clear();
  while (true) {
    const char* start = pos;
    labels.push_back(static_cast<uint32_t>(numbers::readUnsigned(pos, end)));
    if (pos == start) {
      return false;
    }
    if (pos < end && *pos == ',') {
      pos++;
      continue;
    }
    if (!endsField(pos, end)) {
      return false;
    }
    break;
  }
  float label_value =
      _softmax_for_multiclass
          ? static_cast<float>(1.0 / static_cast<double>(labels.size()))
          : 1.0f;
  label_values.assign(labels.size(), label_value);

  while (true) {
    while (pos < end && isBlank(*pos)) {
      pos++;
    }
    // A line may end right after its labels; a carriage return (CRLF input)
    // ends the pairs like a newline.
    if (pos >= end || *pos == '\n' || *pos == '\r') {
      break;
    }
    // The reader would take a sign and wrap a negative index around.
    if (*pos < '0' || *pos > '9') {
      return false;
    }
    uint32_t index = static_cast<uint32_t>(numbers::readUnsigned(pos, end));
    if (pos >= end || *pos != ':') {
      return false;
    }
    pos++;
    const char* value_start = pos;
    float value = numbers::readFloat(pos, end);
    if (pos == value_start || !endsField(pos, end)) {
      return false;
    }
    // An infinite value would turn every later prediction into NaN.
    if (std::isinf(value)) {
      throw std::invalid_argument("SVM line holds the non-finite value " +
                                  std::to_string(value) + " for feature " +
                                  std::to_string(index) + ".");
    }
    // A value that reads as NaN counts as missing.
    if (!std::isnan(value)) {
      indices.push_back(index);
      values.push_back(value);
    }
  }
  data = TovelVector::makeSparseVector(indices, values);
  label_vector = TovelVector::makeSparseVector(labels, label_values);
  return true;
}

std::pair<TovelVector, TovelVector> SvmFeaturizer::featurizeLine(
    const std::string& line) const {
  std::pair<TovelVector, TovelVector> vectors;
  if (!parseLine(line, vectors.first, vectors.second)) {
    throw notAnSvmLine(line);
  }
  return vectors;
}

std::vector<TovelBatch> SvmFeaturizer::featurize(const LineBatch& lines) {
  const size_t n = lines.size();
  std::vector<TovelVector> data(n);
  std::vector<TovelVector> labels(n);
  std::vector<char> parsed(n);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(lines, data, labels, parsed, n, errors)
  for (size_t i = 0; i < n; i++) {
    errors.run([&] { parsed[i] = parseLine(lines[i], data[i], labels[i]); });
  }
  errors.rethrow();
  // The first line that is not an SVM line, whatever the thread count.
  auto bad = std::find(parsed.begin(), parsed.end(), 0);
  if (bad != parsed.end()) {
    throw notAnSvmLine(lines[static_cast<size_t>(bad - parsed.begin())]);
  }
  std::vector<std::vector<TovelVector>> outputs;
  outputs.push_back(std::move(data));
  outputs.push_back(std::move(labels));
  return toBatches(std::move(outputs));
}

ClickThroughFeaturizer::ClickThroughFeaturizer(uint32_t num_numerical,
                                               uint32_t num_categorical,
                                               char delimiter)
    : _num_numerical(num_numerical),
      _expected_num_cols(num_numerical + num_categorical + 1),
      _delimiter(delimiter) {}

std::vector<TovelVector> ClickThroughFeaturizer::featurizeLine(
    const std::string& line) const {
  auto fields = csv::parseLine(line, _delimiter);
  if (fields.size() <= uint64_t{_num_numerical} + 1) {
    throw std::invalid_argument(
        "Expected at least " + std::to_string(_expected_num_cols) +
        " columns in click through dataset, received line with " +
        std::to_string(fields.size()) + " columns.");
  }

  const char* label_pos = fields[0].data();
  auto label = static_cast<uint32_t>(
      numbers::readSigned(label_pos, label_pos + fields[0].size()));

  std::vector<float> dense(_num_numerical);
  for (uint32_t i = 0; i < _num_numerical; i++) {
    const std::string& field = fields[i + 1];
    if (field.empty()) {
      dense[i] = 0.0f;
      continue;
    }
    float value = numbers::readFloat(field);
    // A value that reads as NaN counts as missing, like an empty field.
    if (std::isnan(value)) {
      dense[i] = 0.0f;
      continue;
    }
    dense[i] = std::log(value + 1.0f);
    // At or below -1, or infinite, the feature would not be a number.
    if (!std::isfinite(dense[i])) {
      throw std::invalid_argument(
          "Click through line holds numerical value '" + field +
          "', whose feature log(1 + value) is not finite.");
    }
  }

  size_t first_categorical = size_t{_num_numerical} + 1;
  std::vector<uint32_t> ids;
  std::vector<float> activations;
  ids.reserve(fields.size() - first_categorical);
  activations.reserve(fields.size() - first_categorical);
  for (size_t i = first_categorical; i < fields.size(); i++) {
    const std::string& field = fields[i];
    if (field.empty()) {
      ids.push_back(0);
      activations.push_back(0.0f);
      continue;
    }
    const char* pos = field.data();
    ids.push_back(
        static_cast<uint32_t>(numbers::readUnsigned(pos, pos + field.size())));
    activations.push_back(1.0f);
  }

  std::vector<TovelVector> vectors;
  vectors.push_back(TovelVector::makeDenseVector(dense));
  vectors.push_back(TovelVector::makeSparseVector(ids, activations));
  vectors.push_back(TovelVector::singleElementSparseVector(label, 1.0f));
  return vectors;
}

std::vector<TovelBatch> ClickThroughFeaturizer::featurize(
    const LineBatch& lines) {
  std::vector<std::vector<TovelVector>> outputs(3);
  for (auto& output : outputs) {
    output.reserve(lines.size());
  }
  for (const auto& line : lines) {
    auto vectors = featurizeLine(line);
    for (size_t j = 0; j < 3; j++) {
      outputs[j].push_back(std::move(vectors[j]));
    }
  }
  return toBatches(std::move(outputs));
}

}  // namespace velmora::dataset

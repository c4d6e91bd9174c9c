#include <velmora/dataset/SvmFeaturizer.h>

#include <velmora/dataset/CsvParser.h>
#include <velmora/dataset/NumberParsing.h>
#include <velmora/text/StringManipulation.h>
#include <velmora/utils/BoundText.h>
#include <velmora/utils/Exceptions.h>
#include <velmora/utils/ParallelExceptions.h>
#include <velmora/utils/QuotedText.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

constexpr const char* kNotAnSvmLine =
    "expected comma-separated labels, then index:value pairs with unsigned "
    "indices.";
constexpr const char* kLabelRange = "labels must be unsigned 32-bit integers.";
constexpr const char* kIndexRange = "indices must be unsigned 32-bit integers.";
// Past the sizes of the model reading the lines; the message names the
// label or index and the size.
constexpr const char* kLabelPast = "label past n_target_classes";
constexpr const char* kIndexPast = "index past input_dim";
constexpr const char* kNonFinite =
    "values must be finite, and this line holds a non-finite one.";

std::invalid_argument notAnSvmLine(const std::string& line,
                                   const char* reason) {
  std::string_view text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return std::invalid_argument("Invalid SVM line " +
                               quotedText(text, "\"", "\"") + ": " + reason);
}

constexpr const char* kLabelFraction =
    "labels must be whole numbers, and this line holds a fraction.";
constexpr const char* kIndexFraction =
    "indices must be whole numbers, and this line holds a fraction.";

// A label or index, read as ids are read everywhere: one optional sign,
// digits and a fraction of zeros ("+1", "5.0"). A negative id is out of range
// whatever its digits ("-0"), as is one too large.
const char* readId(const char*& pos, const char* end, uint32_t& id,
                   const char* out_of_range, const char* fraction) {
  const char* start = pos;
  uint64_t value;
  bool negative;
  bool overflow;
  if (!numbers::readIdNumber(pos, end, value, negative, overflow)) {
    return kNotAnSvmLine;
  }
  // A point left after the digits starts a fraction that is not zero, or
  // text that is no number.
  if (pos < end && *pos == '.') {
    const char* field_end = pos;
    while (!endsField(field_end, end) && *field_end != ',' &&
           *field_end != ':') {
      field_end++;
    }
    return numbers::isFraction(std::string_view(start, field_end - start))
               ? fraction
               : kNotAnSvmLine;
  }
  if (negative || overflow || value > std::numeric_limits<uint32_t>::max()) {
    return out_of_range;
  }
  id = static_cast<uint32_t>(value);
  return nullptr;
}

}  // namespace

// NaN marks a missing feature, as gradient-boosting readers of this format
// take it.
SvmValueKind svmValueKind(float value) {
  if (std::isnan(value)) {
    return SvmValueKind::kMissing;
  }
  return std::isinf(value) ? SvmValueKind::kNotFinite : SvmValueKind::kFeature;
}

std::invalid_argument SvmFeaturizer::refusal(const std::string& line,
                                             const char* fault,
                                             uint32_t past) const {
  if (fault == kLabelPast || fault == kIndexPast) {
    bool label = fault == kLabelPast;
    uint32_t size = label ? _sizes->n_target_classes : _sizes->input_dim;
    std::string reason =
        label ? notBelow("label", past, "n_target_classes", size, "labels")
              : notBelow("feature index", past, "input_dim", size,
                         "feature indices");
    return notAnSvmLine(line, reason.c_str());
  }
  return notAnSvmLine(line, fault);
}

const char* SvmFeaturizer::parseLine(const std::string& line,
                                     TovelVector& data,
                                     TovelVector& label_vector,
                                     uint32_t& past) const {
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
    uint32_t label = 0;
    // White space may come before a label, as strtoul took it.
    while (pos < end &&
           text::isAsciiWhitespace(static_cast<unsigned char>(*pos))) {
      pos++;
    }
    if (const char* fault =
            readId(pos, end, label, kLabelRange, kLabelFraction)) {
      return fault;
    }
    // Text after the digits is refused before the value is weighed.
    const bool more = pos < end && *pos == ',';
    if (!more && !endsField(pos, end)) {
      return kNotAnSvmLine;
    }
    if (_sizes && label >= _sizes->n_target_classes) {
      past = label;
      return kLabelPast;
    }
    labels.push_back(label);
    if (!more) {
      break;
    }
    pos++;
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
    // A negative index is no SVM index at all.
    if (*pos == '-') {
      return kNotAnSvmLine;
    }
    uint32_t index = 0;
    if (const char* fault =
            readId(pos, end, index, kIndexRange, kIndexFraction)) {
      return fault;
    }
    if (pos >= end || *pos != ':') {
      return kNotAnSvmLine;
    }
    if (_sizes && index >= _sizes->input_dim) {
      past = index;
      return kIndexPast;
    }
    pos++;
    const char* value_start = pos;
    float value = numbers::readFloat(pos, end);
    if (pos == value_start || !endsField(pos, end)) {
      return kNotAnSvmLine;
    }
    // Nearly every value is finite: the kinds are told apart only for the
    // others.
    if (!std::isfinite(value)) {
      if (svmValueKind(value) == SvmValueKind::kMissing) {
        continue;
      }
      return kNonFinite;
    }
    indices.push_back(index);
    values.push_back(value);
  }
  data = TovelVector::makeSparseVector(indices, values);
  label_vector = TovelVector::makeSparseVector(labels, label_values);
  return nullptr;
}

std::pair<TovelVector, TovelVector> SvmFeaturizer::featurizeLine(
    const std::string& line) const {
  std::pair<TovelVector, TovelVector> vectors;
  uint32_t past = 0;
  if (const char* fault =
          parseLine(line, vectors.first, vectors.second, past)) {
    throw refusal(line, fault, past);
  }
  return vectors;
}

std::vector<TovelBatch> SvmFeaturizer::featurize(const LineBatch& lines) {
  const size_t n = lines.size();
  std::vector<TovelVector> data(n);
  std::vector<TovelVector> labels(n);
  std::vector<const char*> faults(n);
  std::vector<uint32_t> past(n);
  ParallelExceptions errors;
#pragma omp parallel for schedule(static) default(none) \
    shared(lines, data, labels, faults, past, n, errors)
  for (size_t i = 0; i < n; i++) {
    errors.run(i, [&] {
      faults[i] = parseLine(lines[i], data[i], labels[i], past[i]);
    });
  }
  errors.rethrow();
  // The first line that is refused, whatever the thread count.
  for (size_t i = 0; i < n; i++) {
    if (faults[i] != nullptr) {
      throw exceptions::RowRefusal(refusal(lines[i], faults[i], past[i]).what(),
                                   i);
    }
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

  // Columns have no names here; a refusal names the field's position.
  auto refuseId = [&](size_t column) {
    return numbers::invalidToken(fields[column], std::to_string(column));
  };
  uint32_t label;
  if (!numbers::readToken(fields[0], label)) {
    throw refuseId(0);
  }

  std::vector<float> dense(_num_numerical);
  for (uint32_t i = 0; i < _num_numerical; i++) {
    const std::string& field = fields[i + 1];
    // Empty or NaN is missing, and its feature 0.
    float value;
    if (numbers::readNumberCell(field, value) ==
        numbers::NumberCell::kRefused) {
      throw numbers::invalidNumber(field, std::to_string(i + 1));
    }
    dense[i] = std::log(value + 1.0f);
    // At or below -1 the feature would not be a number.
    if (!std::isfinite(dense[i])) {
      throw std::invalid_argument(
          "Click through line holds numerical value " + quotedText(field) +
          ", whose feature log(1 + value) is not finite.");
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
    uint32_t id;
    if (!numbers::readToken(field, id)) {
      throw refuseId(i);
    }
    ids.push_back(id);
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
  for (size_t i = 0; i < lines.size(); i++) {
    std::vector<TovelVector> vectors;
    try {
      vectors = featurizeLine(lines[i]);
    } catch (...) {
      // The loader names the line of the refused row.
      std::rethrow_exception(exceptions::currentAsRowRefusal(i));
    }
    for (size_t j = 0; j < 3; j++) {
      outputs[j].push_back(std::move(vectors[j]));
    }
  }
  return toBatches(std::move(outputs));
}

}  // namespace velmora::dataset

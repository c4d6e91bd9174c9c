#pragma once

#include <velmora/dataset/Featurizer.h>

#include <optional>
#include <utility>

namespace velmora::dataset {

// What the value of an index:value pair stands for, in SVM lines and in SVM
// samples given as maps alike.
enum class SvmValueKind { kFeature, kMissing, kNotFinite };

// A value that reads as NaN, in any spelling the number readers take (nan,
// NAN, -nan, +nan, nan(123) ...), is a missing feature, whose pair is
// dropped; an infinite one is refused, as it would turn every later
// prediction into NaN.
SvmValueKind svmValueKind(float value);

// Sparse SVM lines: comma-separated label ids, then index:value pairs. Two
// outputs: the data vector and the label vector.
class SvmFeaturizer final : public Featurizer {
 public:
  // What a model reading the lines takes: labels below n_target_classes,
  // feature indices below input_dim.
  struct Sizes {
    uint32_t n_target_classes;
    uint32_t input_dim;
  };

  explicit SvmFeaturizer(bool softmax_for_multiclass = true,
                         std::optional<Sizes> sizes = std::nullopt)
      : _softmax_for_multiclass(softmax_for_multiclass), _sizes(sizes) {}

  std::vector<TovelBatch> featurize(const LineBatch& lines) override;
  bool expectsHeader() const override { return false; }
  void processHeader(const std::string& header) override { (void)header; }
  uint32_t getNumDatasets() override { return 2; }

  // (data, labels) of one line; nothing past the line is read. A line whose
  // labels or pairs do not parse, an index with a sign, a label or index
  // past 32 bits (a negative label among them) or an infinite value is
  // refused with std::invalid_argument naming the line (its first 100
  // characters, for a longer one); so is a batch holding one, as a
  // RowRefusal of the first such line. With sizes, a label or a feature index past them is
  // refused the same way, naming it and the size. Values count as
  // svmValueKind says.
  std::pair<TovelVector, TovelVector> featurizeLine(
      const std::string& line) const;

 private:
  // featurizeLine into data and labels: null, or why the line is refused;
  // past is the label or index past the sizes, where that is why.
  const char* parseLine(const std::string& line, TovelVector& data,
                        TovelVector& labels, uint32_t& past) const;
  std::invalid_argument refusal(const std::string& line, const char* fault,
                                uint32_t past) const;

  bool _softmax_for_multiclass;
  std::optional<Sizes> _sizes;
};

// Click-through lines: a label, num_numerical dense columns, then any number
// of categorical ids. Three outputs: dense, categorical, label.
class ClickThroughFeaturizer final : public Featurizer {
 public:
  ClickThroughFeaturizer(uint32_t num_numerical, uint32_t num_categorical,
                         char delimiter = ',');

  std::vector<TovelBatch> featurize(const LineBatch& lines) override;
  bool expectsHeader() const override { return false; }
  void processHeader(const std::string& header) override { (void)header; }
  uint32_t getNumDatasets() override { return 3; }

  // (dense, categorical, label) of one line.
  std::vector<TovelVector> featurizeLine(const std::string& line) const;

 private:
  uint32_t _num_numerical;
  uint32_t _expected_num_cols;
  char _delimiter;
};

}  // namespace velmora::dataset

#pragma once

// The featurizer of the MACH backend: the target holds document ids, the
// labels are the buckets the state's MACH index gives them.

#include <velmora/automl/Featurizer.h>
#include <velmora/core/sampling/MachIndex.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/TextCompat.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora::automl {

class MachFeaturizer;
using MachFeaturizerPtr = std::shared_ptr<MachFeaturizer>;

class MachFeaturizer final : public Featurizer {
 public:
  using MachIndexPtr = std::shared_ptr<dataset::mach::MachIndex>;
  // A document's text and the buckets it should land in.
  using HashedSample = std::pair<std::string, std::vector<uint32_t>>;
  using IntroducedBatch = std::pair<data::TensorList, std::vector<uint32_t>>;

  MachFeaturizer(ColumnDataTypes data_types,
                 const TemporalRelationships& relationships,
                 const std::string& label_column, MachIndexPtr mach_index,
                 const TabularOptions& options,
                 data::ValueFillType label_fill_type);

  // A converted first-generation model: one text transformation serves
  // training and inference.
  MachFeaturizer(std::shared_ptr<data::TextCompat> text_transform,
                 data::OutputColumnsList input_columns,
                 const std::string& label_column, MachIndexPtr mach_index,
                 char delimiter, std::optional<char> label_delimiter,
                 data::ValueFillType label_fill_type);

  template <typename... Args>
  static MachFeaturizerPtr make(Args&&... args) {
    return std::make_shared<MachFeaturizer>(std::forward<Args>(args)...);
  }

  explicit MachFeaturizer(const ar::Archive& archive);
  static MachFeaturizerPtr fromArchive(const ar::Archive& archive);
  ar::ConstArchivePtr toArchive() const;

  // The base checks, and the document id and pre-hashed label
  // transformations against the label transformation and the network.
  void checkAgreement(const tovel::Model& model) const;

  // All ids are read before any enters the index, so a row refused late in
  // a large source leaves the index as it was.
  void insertNewDocIds(const dataset::DataSourcePtr& source);
  // The ids it inserted, for a caller refused later to take out again.
  std::vector<uint32_t> insertNewDocIds(const data::ColumnMap& table);

  std::vector<IntroducedBatch> featurizeForIntroduceDocuments(
      const dataset::DataSourcePtr& source,
      const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns, bool fast_approximation,
      size_t batch_size);

  std::pair<data::TensorList, data::TensorList> featurizeTrainWithHashesBatch(
      const MapInputBatch& samples);

  data::ColumnMap featurizeColdStartColumns(
      const dataset::DataSourcePtr& source,
      const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns,
      const std::optional<data::VariableLengthConfig>& variable_length);

  data::ColumnMap featurizeHashedSamples(
      const std::vector<HashedSample>& samples);

  std::pair<data::TensorBatches, data::TensorBatches> balancingSamplesToTensors(
      const data::ColumnMap& samples, size_t batch_size) const;

  data::ColumnMap getBalancingSamples(
      const dataset::DataSourcePtr& source,
      const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns,
      const std::optional<data::VariableLengthConfig>& variable_length,
      size_t max_samples);

  const MachIndexPtr& machIndex() const { return state()->machIndex(); }
  const data::TransformationPtr& docIdTransform() const {
    return _doc_id_transform;
  }
  const data::TransformationPtr& prehashedLabelTransform() const {
    return _prehashed_label_transform;
  }

  void saveStream(std::ostream& output) const;
  static MachFeaturizerPtr loadStream(std::istream& input);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  void collectDocIds(const data::ColumnMap& table,
                     std::unordered_set<uint32_t>& ids) const;

  friend class cereal::access;
  MachFeaturizer() = default;

  void addPlaceholderDocIds(data::ColumnMap& table) const;
  data::ColumnMap keepOutputColumns(const data::ColumnMap& table) const;
  // The cold-start augmentation (when any column is named), the input
  // transform given and the label transform, in one pipeline, so that a
  // refused label names the row it was read in.
  data::PipelinePtr coldStartColumnSteps(
      const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const data::TransformationPtr& input_transform) const;

  data::TransformationPtr _doc_id_transform;
  data::TransformationPtr _prehashed_label_transform;
};

}  // namespace velmora::automl

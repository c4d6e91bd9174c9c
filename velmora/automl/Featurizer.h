#pragma once

// The model builder's table description as one featurizer: a training and
// an inference input transformation over one shared state, the backend's
// label transformation, loaders, tensors and both saved forms.

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/DataTypes.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/automl/TemporalRelationships.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/loader/Loader.h>
#include <velmora/data/transformations/State.h>
#include <velmora/data/transformations/SpladeAugmentation.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/data/transformations/VariableLengthColdStart.h>
#include <velmora/dataset/DataSource.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::tovel {
class Model;
}  // namespace velmora::tovel

namespace velmora::automl {

using MapInput = std::unordered_map<std::string, std::string>;
using MapInputBatch = std::vector<MapInput>;

// Rows the featurizers' CSV readers take per chunk.
inline constexpr size_t kRowsPerLoad = 1000000;

// The columns of a model whose one input is text and whose target is a
// category; they enable cold start.
struct TextDatasetConfig {
  std::string text_column;
  std::string label_column;
  std::optional<char> label_delimiter;

  template <class Archive>
  void serialize(Archive& archive) {
    archive(text_column, label_column, label_delimiter);
  }
};

class Featurizer;
using FeaturizerPtr = std::shared_ptr<Featurizer>;

class Featurizer {
 public:
  Featurizer(ColumnDataTypes data_types,
             const TemporalRelationships& relationships,
             const std::string& label_column,
             data::TransformationPtr label_transform,
             data::OutputColumnsList label_columns,
             const TabularOptions& options);

  Featurizer(data::TransformationPtr input_transform,
             data::TransformationPtr const_input_transform,
             data::TransformationPtr label_transform,
             data::OutputColumnsList input_columns,
             data::OutputColumnsList label_columns, char delimiter,
             data::StatePtr state,
             std::optional<TextDatasetConfig> text_dataset);

  explicit Featurizer(const ar::Archive& archive);
  static FeaturizerPtr fromArchive(const ar::Archive& archive);
  // The transformation state inside a featurizer's archive.
  static const ar::Archive& archivedState(const ar::Archive& archive);
  ar::ConstArchivePtr toArchive() const;

  // Refuses loaded chains whose column names or tensor dimensions disagree
  // with each other or with the network they feed.
  void checkAgreement(const tovel::Model& model) const;

  data::LoaderPtr getDataLoader(
      const dataset::DataSourcePtr& source, size_t batch_size, bool shuffle,
      bool verbose, const std::shared_ptr<data::SpladeConfig>& splade = nullptr,
      size_t shuffle_buffer_size = 64000, uint32_t shuffle_seed = 0);

  data::LoaderPtr getColdStartDataLoader(
      const dataset::DataSourcePtr& source,
      const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns,
      std::optional<data::VariableLengthConfig> variable_length,
      const std::shared_ptr<data::SpladeConfig>& splade,
      bool fast_approximation, size_t batch_size, bool shuffle, bool verbose,
      size_t shuffle_buffer_size = 64000, uint32_t shuffle_seed = 0);

  // What the cold-start loader applies before the input transformation.
  data::TransformationPtr coldStartAugmentation(
      const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns,
      std::optional<data::VariableLengthConfig> variable_length,
      const std::shared_ptr<data::SpladeConfig>& splade,
      bool fast_approximation) const;

  data::TransformationPtr coldStartTransformation(
      const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns,
      const std::optional<data::VariableLengthConfig>& variable_length,
      bool fast_approximation) const;

  data::LoaderPtr buildDataLoader(const dataset::DataSourcePtr& source,
                                  size_t batch_size, bool shuffle, bool verbose,
                                  size_t shuffle_buffer_size,
                                  uint32_t shuffle_seed,
                                  const data::TransformationPtr& augmentation);

  data::TensorList featurizeInput(const MapInput& sample);
  data::TensorList featurizeInputBatch(const MapInputBatch& samples);
  data::TensorList featurizeInputColdStart(
      MapInput document, const std::vector<std::string>& strong_columns,
      const std::vector<std::string>& weak_columns);
  std::pair<data::TensorList, data::TensorList> featurizeTrainingBatch(
      const MapInputBatch& samples);

  void index(const MapInput& sample);
  void indexBatch(const MapInputBatch& samples);
  void resetTemporalTrackers();
  bool hasTemporalTransformations() const;

  const data::StatePtr& state() const { return _state; }
  TextDatasetConfig textDatasetConfig() const;

  const data::TransformationPtr& inputTransform() const {
    return _input_transform;
  }
  const data::TransformationPtr& constInputTransform() const {
    return _const_input_transform;
  }
  const data::TransformationPtr& labelTransform() const {
    return _label_transform;
  }
  const data::OutputColumnsList& inputColumns() const {
    return _tovel_input_columns;
  }
  const data::OutputColumnsList& labelColumns() const {
    return _tovel_label_columns;
  }
  char delimiter() const { return _delimiter; }
  const std::optional<TextDatasetConfig>& textDataset() const {
    return _text_dataset;
  }

  // The binary form alone in a binary archive: the featurizer's pointer
  // record, then its fields.
  void saveStream(std::ostream& output) const;
  static FeaturizerPtr loadStream(std::istream& input);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

  ~Featurizer();

 protected:
  friend class cereal::access;
  Featurizer() = default;

  // The user columns text_dataset names, if any.
  std::vector<std::string> textDatasetColumns() const;

  // The archive form's map, for backends that add keys to it.
  std::shared_ptr<ar::Map> toArchiveMap() const;

  // Backends whose state holds more than the empty one made above.
  void setState(data::StatePtr state) { _state = std::move(state); }

 private:
  data::TransformationPtr _input_transform;
  data::TransformationPtr _const_input_transform;
  data::TransformationPtr _label_transform;
  data::OutputColumnsList _tovel_input_columns;
  data::OutputColumnsList _tovel_label_columns;
  char _delimiter = ',';
  data::StatePtr _state;
  std::optional<TextDatasetConfig> _text_dataset;
};

// The rows of a batch as a table of string columns. An empty batch is refused
// here, before a transformation asks for a column the empty table lacks.
data::ColumnMap batchTable(const MapInputBatch& samples);

// The phrases sampled from a document's strong and weak columns into the text
// column, with a fresh seed per call.
data::TransformationPtr makeColdStartTextAugmentation(
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const std::string& text_column,
    const std::optional<data::VariableLengthConfig>& variable_length);

}  // namespace velmora::automl

#pragma once

// Node classification over a stored graph: an indexing pass records every
// node's features and neighbours in the state's graph; featurizing reads
// them back for each row's node.

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/DataTypes.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/loader/Loader.h>
#include <velmora/data/transformations/State.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/dataset/DataSource.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace velmora::automl {

class GraphFeaturizer;
using GraphFeaturizerPtr = std::shared_ptr<GraphFeaturizer>;

class GraphFeaturizer {
 public:
  GraphFeaturizer(const ColumnDataTypes& data_types,
                  const std::string& target_column, uint32_t n_target_classes,
                  const TabularOptions& options);

  explicit GraphFeaturizer(const ar::Archive& archive);
  static GraphFeaturizerPtr fromArchive(const ar::Archive& archive);
  ar::ConstArchivePtr toArchive() const;

  // Refuses loaded chains whose column names or tensor dimensions disagree
  // with each other or with the network they feed.
  void checkAgreement(const tovel::Model& model) const;

  // Indexes the whole source, then loads it from its start.
  data::LoaderPtr getDataLoader(const dataset::DataSourcePtr& source,
                                size_t batch_size, bool shuffle, bool verbose,
                                size_t shuffle_buffer_size = 64000,
                                uint32_t shuffle_seed = 0);

  void index(const dataset::DataSourcePtr& source);

  data::TensorList featurizeInput(const MapInput& sample);
  data::TensorList featurizeInputBatch(const MapInputBatch& samples);

  const data::StatePtr& state() const { return _state; }
  const data::OutputColumnsList& inputColumns() const {
    return _tovel_input_columns;
  }
  const data::OutputColumnsList& labelColumns() const {
    return _tovel_label_columns;
  }
  char delimiter() const { return _delimiter; }

  void saveStream(std::ostream& output) const;
  static GraphFeaturizerPtr loadStream(std::istream& input);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  GraphFeaturizer() = default;

  data::TransformationPtr _input_transform;
  data::TransformationPtr _label_transform;
  data::TransformationPtr _graph_builder;
  data::OutputColumnsList _tovel_input_columns;
  data::OutputColumnsList _tovel_label_columns;
  char _delimiter = ',';
  data::StatePtr _state;
};

}  // namespace velmora::automl

/*
 * Declares a featurizer built around two transformation chains, one that augments and one that
 * does not, together with the recurrence step, column lists, delimiter and state kept beside them.
 * Data sources go in through getDataLoader, while single samples and batches of named values go in
 * through featurizeInput and featurizeInputBatch, which return tensors directly. The target
 * vocabulary is filled by reading data, so code that needs it should ask hasVocabulary before
 * vocabulary. An instance can be stored either as an archive object or through a binary stream.
 */
#pragma once

// Sequence targets predicted one token at a time: training unrolls every
// row into one row per target position; prediction featurizes the tokens
// known so far.

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/DataTypes.h>
#include <velmora/automl/Featurizer.h>
#include <velmora/automl/TabularOptions.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/loader/Loader.h>
#include <velmora/data/transformations/Recurrence.h>
#include <velmora/data/transformations/State.h>
#include <velmora/data/transformations/Transformation.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>

#include <iosfwd>
#include <memory>
#include <string>

namespace velmora::automl {

// Declared ahead so that the pointer alias exists before the class, whose own static functions
// return it.
class RecurrentFeaturizer;
using RecurrentFeaturizerPtr = std::shared_ptr<RecurrentFeaturizer>;

class RecurrentFeaturizer {
 public:
  RecurrentFeaturizer(const ColumnDataTypes& data_types,
                      const std::string& target_column,
                      const std::shared_ptr<SequenceDataType>& target_type,
                      uint32_t n_target_classes, const TabularOptions& options);

  // Rebuilds a featurizer from what toArchive produced; fromArchive gives the same result behind a
  // shared pointer.
  explicit RecurrentFeaturizer(const ar::Archive& archive);
  static RecurrentFeaturizerPtr fromArchive(const ar::Archive& archive);
  ar::ConstArchivePtr toArchive() const;

  // Refuses loaded chains that disagree with each other, with the network,
  // or with the target column prediction fills in.
  void checkAgreement(const tovel::Model& model,
                      const std::string& target_column) const;

  // The seed defaults to a constant, so two calls that leave it out pass the same seed; pass a
  // different one for each epoch if the order should differ.
  data::LoaderPtr getDataLoader(const dataset::DataSourcePtr& source,
                                size_t batch_size, bool shuffle, bool verbose,
                                size_t shuffle_buffer_size = 64000,
                                uint32_t shuffle_seed = 0);

  // Never adds to the target vocabulary: predictions look unseen tokens up
  // in a copy of it.
  data::TensorList featurizeInput(const MapInput& sample);
  data::TensorList featurizeInputBatch(const MapInputBatch& samples);

  dataset::ThreadSafeVocabularyPtr vocabulary() const;
  // False until the first target has been read.
  bool hasVocabulary() const;
  // These accessors return references to members, valid while the featurizer lives; copy the
  // shared pointer to keep the object longer.
  const data::TransformationPtr& augmentingTransform() const {
    return _augmenting_transform;
  }
  const data::TransformationPtr& nonAugmentingTransform() const {
    return _non_augmenting_transform;
  }
  // The pointer is const but the Recurrence behind it is not, so a change made through it reaches
  // the object this featurizer holds.
  const std::shared_ptr<data::Recurrence>& recurrenceAugmentation() const {
    return _recurrence_augmentation;
  }
  const data::StatePtr& state() const { return _state; }
  const data::OutputColumnsList& inputColumns() const {
    return _tovel_input_columns;
  }
  const data::OutputColumnsList& labelColumns() const {
    return _tovel_label_columns;
  }
  char delimiter() const { return _delimiter; }

  void saveStream(std::ostream& output) const;
  static RecurrentFeaturizerPtr loadStream(std::istream& input);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  // For cereal, which creates an empty object and then calls load; until load has run, the
  // transformation and state pointers are null.
  RecurrentFeaturizer() = default;

  // Not const, so building a chain may also set members; `augment` selects which of the two kinds
  // is built.
  data::TransformationPtr buildPipeline(const ColumnDataTypes& data_types,
                                        const std::string& target_column,
                                        const SequenceDataType& target_type,
                                        uint32_t n_target_classes,
                                        const TabularOptions& options,
                                        bool augment);
  // Takes the columns by value, so a caller can move its map in and the work cannot alter the
  // caller's copy.
  data::TensorList featurize(data::ColumnMap columns) const;

  data::TransformationPtr _augmenting_transform;
  data::TransformationPtr _non_augmenting_transform;
  std::shared_ptr<data::Recurrence> _recurrence_augmentation;
  data::OutputColumnsList _tovel_input_columns;
  data::OutputColumnsList _tovel_label_columns;
  // A comma until a constructor or load sets something else.
  char _delimiter = ',';
  data::StatePtr _state;
  std::string _vocab_key = "__recurrent_vocab__";
};

}  // namespace velmora::automl

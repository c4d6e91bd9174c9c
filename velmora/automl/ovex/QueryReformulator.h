#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/automl/ovex/OptionMap.h>
#include <velmora/automl/ovex/SymPreTrainer.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/core/train/ProgressBar.h>
#include <velmora/dataset/BlockList.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/dataset/ThreadSafeVocabulary.h>
#include <velmora/search/FlashIndex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::automl::ovex {

// Learns a set of correct phrases and answers a query with the known phrases
// that look most alike. Phrases become sets of hashed character n-grams that
// a MinHash flash index stores under dense phrase ids; an optional spelling
// engine first expands each query into corrected candidates. No network is
// trained. The query-reformulation backend is this object behind the
// model builder's interface.
class QueryReformulator {
 public:
  // Per query: phrases (or phrase ids) best first, and their scores.
  template <typename T>
  using Answers =
      std::pair<std::vector<std::vector<T>>, std::vector<std::vector<float>>>;

  QueryReformulator(std::optional<std::string> incorrect_column_name,
                    std::string correct_column_name,
                    const std::string& dataset_size, bool use_spell_checker,
                    char delimiter,
                    const std::optional<std::string>& model_config,
                    const OptionMap& options);

  explicit QueryReformulator(const ar::Archive& archive);
  ar::ConstArchivePtr toArchive() const;

  // The older binary body, with no class version: the flash index, the
  // inference featurizer, the phrase ids, the columns, the delimiter, the
  // n-gram sizes, the spell-checker flag and, when it is set, the engine.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
  // Only the target of the older body's reader.
  QueryReformulator() = default;

  // Indexes the correct phrases of the file, and the incorrect ones under
  // the ids of their rows' correct phrases when the source column is there.
  void train(const dataset::DataSourcePtr& data, size_t batch_size,
             bool verbose);

  // The fraction of rows whose correct phrase is among the top_k answers to
  // the row's incorrect phrase.
  float evaluate(const dataset::DataSourcePtr& data, uint32_t top_k,
                 bool verbose);

  // Rows carry the query under "phrase"; top_k must be given.
  Answers<std::string> predict(const dataset::MapInputBatch& rows,
                               std::optional<uint32_t> top_k) const;

  // The index of a dataset_size preset, in any letter case.
  static std::unique_ptr<search::FlashIndex> defaultFlashIndexConfig(
      const std::string& dataset_size);

  // One character n-gram block per size, hashed into one vector.
  static dataset::BlockList ngramBlockList(const std::string& column,
                                           const std::vector<uint32_t>& n_grams);

  const dataset::ThreadSafeVocabularyPtr& phraseIdMap() const {
    return _phrase_id_map;
  }
  const search::FlashIndex& flashIndex() const { return *_flash_index; }
  const std::vector<uint32_t>& nGrams() const { return _n_grams; }
  const std::shared_ptr<SymPreTrainer>& spellChecker() const {
    return _spell_checker;
  }
  // The query vectors of rows, one per row.
  std::vector<TovelVector> featurize(const dataset::MapInputBatch& rows) const;

 private:
  bool headerHasColumn(const dataset::DataSourcePtr& data,
                       const std::string& column) const;

  // Query vectors and phrase-id labels of the rows, batch for batch. New
  // correct phrases are added to `phrase_ids`.
  std::pair<dataset::InMemoryDatasetPtr, dataset::InMemoryDatasetPtr> loadData(
      const dataset::DataSourcePtr& data, const std::string& phrase_column,
      size_t batch_size, bool verbose,
      const dataset::ThreadSafeVocabularyPtr& phrase_ids) const;

  // The rows as {"phrase": cell of the column}, in batches of 10,000.
  std::vector<dataset::MapInputBatch> loadPhrases(
      const dataset::DataSourcePtr& data, const std::string& column) const;

  void addDataToIndex(const dataset::InMemoryDataset& vectors,
                      const dataset::InMemoryDataset& labels,
                      std::optional<ProgressBar>& bar);

  Answers<uint32_t> queryFlashIndex(const dataset::MapInputBatch& rows,
                                    uint32_t top_k) const;

  void makeInferenceFeaturizer();

  std::unique_ptr<search::FlashIndex> _flash_index;
  std::shared_ptr<dataset::TabularFeaturizer> _inference_featurizer;
  dataset::ThreadSafeVocabularyPtr _phrase_id_map;
  std::optional<std::string> _incorrect_column_name;
  std::string _correct_column_name;
  bool _use_spell_checker = false;
  std::shared_ptr<SymPreTrainer> _spell_checker;
  std::vector<uint32_t> _n_grams{3, 4};
  char _delimiter = ',';
};

}  // namespace velmora::automl::ovex

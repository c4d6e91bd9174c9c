#pragma once

#include <velmora/seismic/SeismicBase.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::tovel::seismic {

// Dense below 500 classes, 0.2 up to 9999, then 2000 active classes.
float classifierOutputSparsity(size_t n_classes);

// Classifies subcubes with a new softmax layer over the embedding ops of an
// existing seismic model, which it shares with that model (and with every
// other model built on them) unless they are frozen.
class SeismicClassifier final : public SeismicBase {
 public:
  // Freezing clears the shared ops' trainable flag for good, in every model
  // that holds them.
  SeismicClassifier(const std::shared_ptr<SeismicBase>& emb_model,
                    size_t n_classes, bool freeze_emb_model);

  static ModelPtr buildModel(const ModelPtr& source, size_t n_classes,
                             bool freeze);

  // One list of class ids per subcube.
  metrics::HistoryMap trainOnPatches(
      const PatchArray& subcubes, std::vector<std::vector<uint32_t>> labels,
      float learning_rate, size_t batch_size, const Callbacks& callbacks,
      std::optional<uint32_t> log_interval, const DistributedCommPtr& comm,
      Trainer::InterruptCheck interrupt_check = std::nullopt);

  // Each subcube's ids valued 1/k, in batches lined up with the subcubes'.
  std::vector<TensorList> labelBatches(std::vector<std::vector<uint32_t>> labels,
                                       size_t batch_size) const;

  // The softmax outputs of every subcube, in forward passes of at most
  // chunk_bytes (see embeddingsForPatches).
  TensorPtr predictionsForPatches(const PatchArray& subcubes,
                                  bool sparse_inference,
                                  size_t chunk_bytes = kInferenceBytes);

  // The saved form is the base's fields alone; loading refuses bytes after
  // them (an embedding model's file, say).
  void save(const std::string& filename) const final;
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<SeismicClassifier> load(const std::string& filename);
  static std::shared_ptr<SeismicClassifier> loadStream(std::istream& input);

 private:
  SeismicClassifier() = default;

  // The cereal form, also through a pointer to the base under the
  // registered name.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
  friend class cereal::access;
};

}  // namespace velmora::tovel::seismic

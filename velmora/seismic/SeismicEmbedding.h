#pragma once

#include <velmora/seismic/SeismicBase.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora::tovel::seismic {

// The volume a subcube was cut from and the voxel coordinates of its first
// corner along axes 0, 1 and 2.
using SubcubeMetadata = std::tuple<std::string, size_t, size_t, size_t>;

// (output dimension, output sparsity) of "small", "medium" or "large".
std::pair<uint32_t, float> modelSizeFromString(const std::string& size);

// The hashed ids of the label cells (cubes of label_cube_size voxels, placed
// by their position in the volume) that one subcube covers, k fastest.
std::vector<uint32_t> subcubePatchLabels(const SubcubeMetadata& metadata,
                                         const Shape& subcube_shape,
                                         uint64_t label_cube_size,
                                         uint32_t n_labels);

// Embeds subcubes. Pretrained without user labels (each subcube predicts the
// hashed cells of its volume it covers), then fine-tuned step by step with
// gradients computed by the caller, over the same embedding ops without the
// pretraining decoder.
class SeismicEmbedding final : public SeismicBase {
 public:
  static constexpr uint64_t kLabelCubeSize = 32;
  static constexpr uint32_t kPatchEmbDim = 100000;
  static constexpr float kPatchEmbSparsity = 0.01f;

  // Requires a model with exactly one label.
  SeismicEmbedding(Shape subcube_shape, Shape patch_shape,
                   std::optional<Shape> max_pool, ModelPtr model);

  static std::shared_ptr<SeismicEmbedding> make(
      Shape subcube_shape, Shape patch_shape, size_t embedding_dim,
      const std::string& size, std::optional<Shape> max_pool = std::nullopt);
  static std::shared_ptr<SeismicEmbedding> makeCubic(
      size_t subcube, size_t patch, size_t embedding_dim,
      const std::string& size, std::optional<size_t> max_pool = std::nullopt);

  static std::tuple<Shape, Shape, std::optional<Shape>> checkShapes(
      const Shape& subcube_shape, const Shape& patch_shape,
      const std::optional<Shape>& max_pool);

  // The pretraining graph: patch embedding, patch sum, the dense tanh
  // embedding layer and a softmax decoder. The patch layer's width and
  // sparsity are fixed for built models; smaller ones serve tests.
  static ModelPtr buildModel(uint32_t n_patches, uint32_t patch_dim,
                             uint32_t embedding_dim, uint32_t output_dim,
                             float output_sparsity,
                             uint32_t patch_emb_dim = kPatchEmbDim,
                             float patch_emb_sparsity = kPatchEmbSparsity);

  // Pretraining: one epoch on the hashed cell labels of the subcubes.
  metrics::HistoryMap trainOnPatches(
      const PatchArray& subcubes,
      const std::vector<SubcubeMetadata>& subcube_metadata,
      float learning_rate, size_t batch_size, const Callbacks& callbacks,
      std::optional<uint32_t> log_interval, const DistributedCommPtr& comm,
      Trainer::InterruptCheck interrupt_check = std::nullopt);

  std::vector<TensorList> pretrainingLabels(
      const std::vector<SubcubeMetadata>& subcube_metadata,
      size_t batch_size) const;

  // Switches to the fine-tuning model once; later calls do nothing.
  void finetuningModel();

  // One fine-tuning step is forwardFinetuning, backpropagateFinetuning with
  // the descent direction of the caller's loss for that batch, then
  // updateParameters. Non-finite gradients or learning rates, or a batch
  // with non-finite values, are refused before anything is backpropagated
  // or updated.
  TensorPtr forwardFinetuning(const PatchArray& subcubes);
  void backpropagateFinetuning(const TensorPtr& gradients);
  void updateParameters(float learning_rate);

  // While fine-tuning, the embedding is the last computation.
  void setModel(ModelPtr model) final;

  // The saved form: the base's fields, the label cube size and the
  // fine-tuning state. Loading does not check the embedding dimension.
  void save(const std::string& filename) const final;
  void saveStream(std::ostream& output) const;
  static std::shared_ptr<SeismicEmbedding> load(const std::string& filename);
  static std::shared_ptr<SeismicEmbedding> loadStream(std::istream& input);

  uint64_t labelCubeSize() const { return _label_cube_size; }
  uint32_t finetuningState() const { return _finetuning_state; }

 private:
  SeismicEmbedding() = default;

  // The cereal form, also through a pointer to the base under the
  // registered name.
  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);
  friend class cereal::access;

  uint64_t _label_cube_size = kLabelCubeSize;
  uint32_t _finetuning_state = 0;
  // Whether the batch of the last forwardFinetuning held only finite values.
  bool _forward_batch_finite = true;
};

}  // namespace velmora::tovel::seismic

/*
 * Declares the optimizer that adds scaled gradients to its array, and the factory that makes one
 * for each shape requested. The factory carries just the clip value and copies it into every
 * optimizer it makes; the shape comes from the caller of makeOptimizer. An optimizer keeps no
 * reference to the parameters or gradients, so both are passed to each call and must match its
 * shape.
 */
#pragma once

#include <velmora/core/Optimizer.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::tovel {

// Plain gradient steps, each gradient optionally clamped to
// [-grad_clip, grad_clip]; no per-element state.
class SGD final : public Optimizer {
 public:
  // Throws std::length_error when rows * cols cannot be the length of a float array.
  SGD(uint64_t rows, uint64_t cols, std::optional<float> grad_clip);

  void updateDense(std::vector<float>& parameters,
                   std::vector<float>& gradients, float learning_rate,
                   uint32_t train_steps) final;

  void updateSparseRows(std::vector<float>& parameters,
                        std::vector<float>& gradients,
                        std::vector<bool>& rows_used, float learning_rate,
                        uint32_t train_steps, bool reset_rows_used) final;

  void updateSparseCols(std::vector<float>& parameters,
                        std::vector<float>& gradients,
                        const std::vector<bool>& cols_used, float learning_rate,
                        uint32_t train_steps) final;

  // The row bits are const here, so this form leaves them set.
  void updateSparseRowsAndCols(std::vector<float>& parameters,
                               std::vector<float>& gradients,
                               const std::vector<bool>& rows_used,
                               const std::vector<bool>& cols_used,
                               float learning_rate, uint32_t train_steps) final;

  // Exact without reading the parameters: a step below 2^103 carries no
  // finite parameter out of range; only a larger one is computed first.
  UpdateCheck checkUpdate(const std::vector<float>& parameters,
                          const std::vector<float>& gradients,
                          const UpdateSelection& selection,
                          float learning_rate, uint32_t train_steps) final;

  // `owner` goes unused: the archive holds copies of the shape and clip, with no array to keep
  // alive.
  ar::ConstArchivePtr toArchive(
      const std::shared_ptr<const Op>& owner) const final;

  static std::unique_ptr<SGD> fromArchive(const ar::Archive& archive);

  std::optional<float> gradClip() const { return _grad_clip; }

 private:
  // Defined in SGD.cc, where the update forms share it as their per-element body.
  struct Step;
  Step makeStep(std::vector<float>& parameters, std::vector<float>& gradients,
                float learning_rate) const;

  // Fixed at construction; each update and check compares the array lengths with _rows * _cols.
  uint64_t _rows;
  uint64_t _cols;
  // Empty means no clamping, which differs from 0: a clip of 0 turns every finite gradient into a
  // zero step.
  std::optional<float> _grad_clip;
};

class SGDFactory final : public OptimizerFactory {
 public:
  explicit SGDFactory(std::optional<float> grad_clip = std::nullopt)
      : _grad_clip(grad_clip) {}

  static std::shared_ptr<SGDFactory> make(
      std::optional<float> grad_clip = std::nullopt) {
    return std::make_shared<SGDFactory>(grad_clip);
  }

  OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const final;

  ar::ConstArchivePtr toArchive() const final;

  // Reads the clip value alone, as a factory's archive has no shape.
  static std::shared_ptr<SGDFactory> fromArchive(const ar::Archive& archive);

  std::optional<float> gradClip() const { return _grad_clip; }

 private:
  std::optional<float> _grad_clip;
};

}  // namespace velmora::tovel

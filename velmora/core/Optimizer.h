#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/core/UpdateCheck.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::tovel {

class Op;

// The optimizer state of one float parameter array of rows x cols values,
// row-major, owned by the op that holds the array. Gradients hold the descent
// direction (see descentGradient in Loss.h), so every rule adds its step to
// the parameter; each update clears the gradients it used and leaves every
// other element, gradient and state value as it was. Each call is one
// parallel loop.
class Optimizer {
 public:
  virtual void updateDense(std::vector<float>& parameters,
                           std::vector<float>& gradients, float learning_rate,
                           uint32_t train_steps) = 0;

  // Rows whose bit is set; with reset_rows_used their bits are cleared.
  virtual void updateSparseRows(std::vector<float>& parameters,
                                std::vector<float>& gradients,
                                std::vector<bool>& rows_used,
                                float learning_rate, uint32_t train_steps,
                                bool reset_rows_used) = 0;

  // In every row, the columns whose bit is set.
  virtual void updateSparseCols(std::vector<float>& parameters,
                                std::vector<float>& gradients,
                                const std::vector<bool>& cols_used,
                                float learning_rate, uint32_t train_steps) = 0;

  // Elements whose row bit and column bit are both set.
  virtual void updateSparseRowsAndCols(std::vector<float>& parameters,
                                       std::vector<float>& gradients,
                                       const std::vector<bool>& rows_used,
                                       const std::vector<bool>& cols_used,
                                       float learning_rate,
                                       uint32_t train_steps) = 0;

  // Whether the update of these elements would write only finite values
  // into the parameters and this optimizer's state, writing nothing. The
  // model asks every optimizer before it applies any update, so an update
  // that would spoil the model is refused whole. Parameters are taken to be
  // finite: no update starts from a parameter that is not.
  virtual UpdateCheck checkUpdate(const std::vector<float>& parameters,
                                  const std::vector<float>& gradients,
                                  const UpdateSelection& selection,
                                  float learning_rate,
                                  uint32_t train_steps) = 0;

  // The update of these elements through the four forms above.
  void update(std::vector<float>& parameters, std::vector<float>& gradients,
              const UpdateSelection& selection, float learning_rate,
              uint32_t train_steps);

  // `owner` keeps the state arrays alive inside the tree.
  virtual ar::ConstArchivePtr toArchive(
      const std::shared_ptr<const Op>& owner) const = 0;

  virtual ~Optimizer() = default;

  static std::unique_ptr<Optimizer> fromArchive(const ar::Archive& archive);
  // The optimizer an op saved under `key`; none when the op saved none.
  static std::unique_ptr<Optimizer> fromArchiveIfPresent(
      const ar::Archive& archive, const std::string& key);
};

using OptimizerPtr = std::unique_ptr<Optimizer>;

// Makes the per-parameter optimizers; the model shares one with every op.
class OptimizerFactory {
 public:
  virtual OptimizerPtr makeOptimizer(uint64_t rows, uint64_t cols) const = 0;

  virtual ar::ConstArchivePtr toArchive() const = 0;

  virtual ~OptimizerFactory() = default;

  static std::shared_ptr<OptimizerFactory> fromArchive(
      const ar::Archive& archive);
};

using OptimizerFactoryPtr = std::shared_ptr<OptimizerFactory>;

// rows * cols, refused when it cannot be the length of a float array.
uint64_t checkedParameterCount(uint64_t rows, uint64_t cols);

// Refuses arrays an update would read or write past the end of.
void checkUpdateSizes(const std::vector<float>& parameters,
                      const std::vector<float>& gradients, uint64_t rows,
                      uint64_t cols);

void throwInvalidOptimizerType(const std::string& type);

}  // namespace velmora::tovel

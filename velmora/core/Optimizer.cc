/*
 * Chooses the concrete optimizer for an archive and the update form for a selection, and holds the
 * size checks that implementations share. Loading branches on the "type" tag in the same way for
 * an optimizer and for its factory, so a new kind needs a branch in both. The size checks come
 * before the update loops work on raw pointers.
 */
#include <velmora/core/Optimizer.h>

#include <velmora/core/Adam.h>
#include <velmora/core/SGD.h>
#include <velmora/utils/Check.h>
#include <velmora/utils/QuotedText.h>

#include <stdexcept>
#include <string>

namespace velmora::tovel {

void throwInvalidOptimizerType(const std::string& type) {
  throw std::invalid_argument("Invalid optimizer type specifier " +
                              quotedText(type) + " in fromArchive.");
}

std::unique_ptr<Optimizer> Optimizer::fromArchive(const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "adam") {
    return Adam::fromArchive(archive);
  }
  if (type == "sgd") {
    return SGD::fromArchive(archive);
  }
  // This call throws for every tag; the return after it only gives the compiler a value on this
  // path.
  throwInvalidOptimizerType(type);
  return nullptr;
}

std::unique_ptr<Optimizer> Optimizer::fromArchiveIfPresent(
    const ar::Archive& archive, const std::string& key) {
  // A missing key is a normal result here, while a present key with an unknown tag still throws.
  if (!archive.contains(key)) {
    return nullptr;
  }
  return fromArchive(*archive.get(key));
}

std::shared_ptr<OptimizerFactory> OptimizerFactory::fromArchive(
    const ar::Archive& archive) {
  const auto& type = archive.getAs<std::string>("type");
  if (type == "adam") {
    return AdamFactory::fromArchive(archive);
  }
  if (type == "sgd") {
    return SGDFactory::fromArchive(archive);
  }
  throwInvalidOptimizerType(type);
  return nullptr;
}

void Optimizer::update(std::vector<float>& parameters,
                       std::vector<float>& gradients,
                       const UpdateSelection& selection, float learning_rate,
                       uint32_t train_steps) {
  // The case with both selections must be tested first, or the rows-only branch would take it and
  // ignore the columns.
  if (selection.rows != nullptr && selection.cols != nullptr) {
    updateSparseRowsAndCols(parameters, gradients, *selection.rows,
                            *selection.cols, learning_rate, train_steps);
  } else if (selection.rows != nullptr) {
    updateSparseRows(parameters, gradients, *selection.rows, learning_rate,
                     train_steps, selection.reset_rows);
  } else if (selection.cols != nullptr) {
    updateSparseCols(parameters, gradients, *selection.cols, learning_rate,
                     train_steps);
  } else {
    updateDense(parameters, gradients, learning_rate, train_steps);
  }
}

uint64_t checkedParameterCount(uint64_t rows, uint64_t cols) {
  uint64_t count;
  // The multiplication itself is checked because a wrapped product can look small: 2^40 x 2^30
  // would come out as 0 in 64 bits.
  if (__builtin_mul_overflow(rows, cols, &count) ||
      count > std::vector<float>().max_size()) {
    throw std::length_error("Optimizer shape " + std::to_string(rows) + " x " +
                            std::to_string(cols) +
                            " is too large for a parameter array.");
  }
  return count;
}

void checkUpdateSizes(const std::vector<float>& parameters,
                      const std::vector<float>& gradients, uint64_t rows,
                      uint64_t cols) {
  // The product cannot wrap for a shape that passed checkedParameterCount, which SGD's constructor
  // calls.
  checkArgument(
      parameters.size() == rows * cols && gradients.size() == rows * cols,
      "Expected parameters and gradients of {} values in optimizer update but "
      "received {} parameters and {} gradients.",
      rows * cols, parameters.size(), gradients.size());
}

}  // namespace velmora::tovel

#include "Transformation.h"

#include <stdexcept>

namespace velmora::data {

void Transformation::buildExplanationMap(
    const ColumnMap& /*input*/, State& /*state*/,
    ExplanationMap& /*explanations*/) const {
  throw std::runtime_error("RCA is not supported for this transformation.");
}

ColumnMap Transformation::applyStateless(ColumnMap columns) const {
  State state;
  return apply(std::move(columns), state);
}

}  // namespace velmora::data

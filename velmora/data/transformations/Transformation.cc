/*
 * Converts a transformation to bytes and back through its archive tree, runs one against a fresh
 * state, and refuses explanations for classes that do not override buildExplanationMap. Reading
 * ends in fromArchive, which picks the class by its type name.
 */
#include "Transformation.h"

#include <velmora/archive/SavedKinds.h>
#include <velmora/utils/FileHelpers.h>

#include <sstream>
#include <stdexcept>

namespace velmora::data {

namespace {

// A serialised transformation is a tree keyed by its type, with no header.
[[maybe_unused]] const bool kKindAdded =
    ar::addTreeKind("transformation", /* headed= */ false, {"type"});

}  // namespace

void Transformation::buildExplanationMap(
    const ColumnMap& /*input*/, State& /*state*/,
    ExplanationMap& /*explanations*/) const {
  throw std::runtime_error("RCA is not supported for this transformation.");
}

ColumnMap Transformation::applyStateless(ColumnMap columns) const {
  State state;
  return apply(std::move(columns), state);
}

std::string Transformation::serialize() const {
  std::stringstream stream;
  ar::serialize(toArchive(), stream);
  return stream.str();
}

TransformationPtr Transformation::deserialize(const std::string& bytes) {
  std::istringstream stream(bytes);
  ar::ConstArchivePtr archive = ar::deserialize(stream);
  // Comes before fromArchive, so that a failed end check builds no transformation.
  requireStreamEnd(stream);
  return fromArchive(*archive);
}

}  // namespace velmora::data

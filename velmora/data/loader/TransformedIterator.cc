/*
 * Pulls chunks from a wrapped iterator one at a time and returns each after a transformation has
 * rewritten it. The constructor settles all three pointers, so next can dereference them
 * unchecked.
 */
#include "TransformedIterator.h"

#include <velmora/utils/FileHelpers.h>

#include <stdexcept>
#include <utility>

namespace velmora::data {

TransformedIterator::TransformedIterator(ColumnMapIteratorPtr iterator,
                                         TransformationPtr transformation,
                                         StatePtr state)
    : _iterator(std::move(iterator)),
      _transformation(std::move(transformation)),
      _state(std::move(state)) {
  if (!_iterator) {
    throw std::invalid_argument("TransformedIterator requires an iterator.");
  }
  if (!_transformation) {
    throw std::invalid_argument(
        "TransformedIterator requires a transformation.");
  }
  // A null state is allowed, unlike the other two arguments, and is replaced here because next
  // dereferences it for every chunk.
  if (!_state) {
    _state = std::make_shared<State>();
  }
}

std::optional<ColumnMap> TransformedIterator::next() {
  // Read outside the try block, so errors from the wrapped iterator pass through unchanged.
  auto chunk = _iterator->next();
  if (!chunk) {
    return std::nullopt;
  }
  try {
    return _transformation->apply(std::move(*chunk), *_state);
  } catch (...) {
    // A refused field names its file, as the loader's refusals do.
    rethrowNamingSource(resourceName(),
                        [this](size_t row) { return rowLine(row); });
  }
}

}  // namespace velmora::data

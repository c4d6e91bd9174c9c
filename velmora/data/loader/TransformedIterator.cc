#include "TransformedIterator.h"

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
  if (!_state) {
    _state = std::make_shared<State>();
  }
}

std::optional<ColumnMap> TransformedIterator::next() {
  auto chunk = _iterator->next();
  if (!chunk) {
    return std::nullopt;
  }
  return _transformation->apply(std::move(*chunk), *_state);
}

}  // namespace velmora::data

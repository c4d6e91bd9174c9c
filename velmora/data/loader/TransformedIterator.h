#pragma once

#include <velmora/data/ColumnMapIterator.h>
#include <velmora/data/transformations/Transformation.h>

#include <optional>
#include <string>

namespace velmora::data {

// Rewrites every chunk of another iterator with one transformation and one
// state shared across chunks and restarts.
class TransformedIterator final : public ColumnMapIterator {
 public:
  // An empty state gives the iterator one of its own.
  TransformedIterator(ColumnMapIteratorPtr iterator,
                      TransformationPtr transformation, StatePtr state);

  std::optional<ColumnMap> next() final;
  void restart() final { _iterator->restart(); }
  bool canRewind() const final { return _iterator->canRewind(); }
  std::string resourceName() const final { return _iterator->resourceName(); }
  // Transformations keep rows in order.
  size_t rowLine(size_t row) const final { return _iterator->rowLine(row); }

 private:
  ColumnMapIteratorPtr _iterator;
  TransformationPtr _transformation;
  StatePtr _state;
};

}  // namespace velmora::data

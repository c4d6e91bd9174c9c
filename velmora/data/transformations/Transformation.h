#pragma once

#include <velmora/archive/Archive.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/data/ExplanationMap.h>
#include <velmora/data/transformations/ColumnTrace.h>
#include <velmora/data/transformations/State.h>

#include <memory>
#include <string>

namespace velmora::data {

// One step of the featurisation road: rewrites a column table against the
// shared state. Settings are fixed at construction; what a step learns goes
// into the state.
class Transformation {
 public:
  virtual ColumnMap apply(ColumnMap columns, State& state) const = 0;

  // Tells the trace which columns apply reads and writes, from the settings
  // alone, so a saved chain can be checked before it meets any data.
  virtual void traceColumns(ColumnTrace& trace) const = 0;

  virtual ~Transformation() = default;

  // Records, for each feature produced from input's single row, where it
  // came from.
  virtual void buildExplanationMap(const ColumnMap& input, State& state,
                                   ExplanationMap& explanations) const;

  virtual ar::ConstArchivePtr toArchive() const = 0;

  // apply with a throw-away empty state.
  ColumnMap applyStateless(ColumnMap columns) const;

  // The archive tree in the archive's binary form, with no header.
  std::string serialize() const;

  static std::shared_ptr<Transformation> fromArchive(const ar::Archive& archive);

  static std::shared_ptr<Transformation> deserialize(const std::string& bytes);
};

using TransformationPtr = std::shared_ptr<Transformation>;

}  // namespace velmora::data

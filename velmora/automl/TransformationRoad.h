#pragma once

// Load-time agreement of a featurizer's saved chains with each other and
// with the network they feed. A damaged column name, state key or dimension
// is refused when the file is read, with the names that disagree, instead of
// failing at the first prediction or training call.

#include <velmora/data/ToTensor.h>
#include <velmora/data/transformations/ColumnTrace.h>
#include <velmora/data/transformations/Transformation.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::automl {

// Chains applied in turn to one table of user columns, followed without
// running them. Construction refuses a step that reads an internal column
// (ReservedColumns.h) no earlier step wrote, a column an earlier step
// removed, or a column of another dimension than the step requires.
class TransformationRoad {
 public:
  // `name` is the saved key that messages quote. `declared` are user columns
  // the saved settings name outside the chains; they may be read whatever
  // their names look like. With `after`, the chains continue that road's
  // table, and only what they read themselves counts as theirs.
  TransformationRoad(std::string name,
                     const std::vector<const data::Transformation*>& chains,
                     const std::vector<std::string>& declared = {},
                     const TransformationRoad* after = nullptr);

  const std::string& name() const { return _name; }
  // The user columns and state keys the chains use, each once, in order.
  const std::vector<std::string>& userColumns() const { return _user_columns; }
  const std::vector<std::string>& stateKeys() const { return _state_keys; }
  bool readsUserColumn(const std::string& column) const;
  const data::ColumnTrace& trace() const { return _trace; }

  // Tensor sources must be written on the road, one per network input
  // (`kind` "input") or label, each of the dimension the network takes when
  // its writer's settings fix one.
  void checkTensors(const data::OutputColumnsList& columns,
                    const std::vector<uint32_t>& network_dims,
                    const std::string& kind) const;

  void requireWritten(const std::string& column) const;

  // A saved copy of the step that writes `column` (kept under `copy_name`)
  // must hold that step's settings.
  void requireSameWriter(const std::string& column,
                         const data::Transformation& copy,
                         const std::string& copy_name) const;

 private:
  std::string _name;
  data::ColumnTrace _trace;
  std::vector<std::string> _user_columns;
  std::vector<std::string> _state_keys;
};

// Every user column and state key `road` uses, one of `others` uses too.
void checkUsesAmong(const TransformationRoad& road,
                    const std::vector<const TransformationRoad*>& others);

// Every column `first` writes, `second` writes too, of the same dimension
// where both know it: `second` makes at least the features `first` makes.
void checkWritesAlso(const TransformationRoad& first,
                     const TransformationRoad& second);

// A saved setting (`setting` quoted in the message) naming a user column
// must name one the road reads.
void requireUserColumn(const TransformationRoad& road,
                       const std::string& column, const std::string& setting);

// The road must keep `what` in the state under `key`, where its owner
// looks for it.
void requireStateKey(const TransformationRoad& road, const std::string& key,
                     const std::string& what);

}  // namespace velmora::automl

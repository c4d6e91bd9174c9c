/*
 * Checks that saved chains of transformations fit together, with the network and with each other.
 * Constructing a road traces its chains in order, optionally continuing another road's trace, and
 * refuses reads that nothing provides or columns of the wrong dimension. What remains is the
 * road's user columns, its state keys and the trace of written columns, which the later checks
 * query. Those checks either pass silently or throw std::invalid_argument naming the road and the
 * column or key at odds.
 */
#include <velmora/automl/TransformationRoad.h>

#include <velmora/automl/ReservedColumns.h>
#include <velmora/utils/QuotedText.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace velmora::automl {

namespace {

// Only asked for on the way to a refusal.
std::string typeOf(const data::Transformation& step) {
  return step.toArchive()->getAs<std::string>("type");
}

// Returns the exception instead of throwing it, so that the throw stays visible at the call sites.
std::invalid_argument unprovided(const data::ColumnTrace::Read& read) {
  return std::invalid_argument("Saved transformation " +
                               quotedText(typeOf(*read.step)) +
                               " reads column " + quotedText(read.column) +
                               ", which no input or earlier transformation "
                               "provides.");
}

// Serialized form of a saved value, which lets nested values be compared without knowing their
// types.
std::string bytesOf(const ar::ConstArchivePtr& node) {
  std::ostringstream out;
  ar::serialize(node, out);
  return out.str();
}

// The first key (in `first`'s order) whose setting the two saved steps do
// not share, if any.
std::optional<std::string> differingKey(const ar::Archive& first,
                                        const ar::Archive& second) {
  // This pass finds keys that are missing from second or hold other bytes; the next needs to find
  // only keys that second has in addition. An empty result therefore means the same keys with the
  // same values.
  for (const auto& [key, value] : first.map()) {
    if (!second.contains(key) || bytesOf(value) != bytesOf(second.get(key))) {
      return key;
    }
  }
  for (const auto& [key, value] : second.map()) {
    if (!first.contains(key)) {
      return key;
    }
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "a does not use", "neither a nor b uses".
std::string noneOf(const std::vector<const TransformationRoad*>& roads) {
  if (roads.size() == 1) {
    return roads[0]->name() + " does not use";
  }
  std::string text = "neither";
  // Three roads a, b and c read "neither a, b nor c uses"; two read "neither a nor b uses".
  for (size_t i = 0; i < roads.size(); i++) {
    text += (i == 0                  ? " "
             : i + 1 == roads.size() ? " nor "
                                     : ", ") +
            roads[i]->name();
  }
  return text + " uses";
}

}  // namespace

TransformationRoad::TransformationRoad(
    std::string name, const std::vector<const data::Transformation*>& chains,
    const std::vector<std::string>& declared, const TransformationRoad* after)
    : _name(std::move(name)) {
  // The trace is copied, so the earlier road stays unchanged while this one starts from the
  // columns already traced there.
  if (after) {
    _trace = after->_trace;
  }
  // The copied trace already holds the earlier road's entries. These counts mark where this road's
  // own begin, so that it is judged and described by its additions alone.
  const size_t reads = _trace.inputReads().size();
  const size_t dropped = _trace.droppedReads().size();
  const size_t mismatches = _trace.mismatches().size();
  const size_t keys = _trace.stateKeys().size();
  for (const auto* chain : chains) {
    chain->traceColumns(_trace);
  }
  // The old count is also the index of the first new entry, so with 2 earlier entries the error
  // reports entry 2.
  if (_trace.droppedReads().size() > dropped) {
    throw unprovided(_trace.droppedReads()[dropped]);
  }
  if (_trace.mismatches().size() > mismatches) {
    const auto& mismatch = _trace.mismatches()[mismatches];
    throw std::invalid_argument(
        "Saved transformation " + quotedText(typeOf(*mismatch.read.step)) +
        " needs column " + quotedText(mismatch.read.column) + " of dimension " +
        std::to_string(mismatch.required_dim) + ", but the column has " +
        "dimension " + std::to_string(mismatch.dim) + ".");
  }
  // A reserved name read as input must be declared by the caller, since a user's table is not
  // expected to supply it. Declared ones pass and are listed among the user columns too; a column
  // read several times is listed once.
  for (size_t i = reads; i < _trace.inputReads().size(); i++) {
    const auto& read = _trace.inputReads()[i];
    if (isReservedColumnName(read.column) && !contains(declared, read.column)) {
      throw unprovided(read);
    }
    if (!contains(_user_columns, read.column)) {
      _user_columns.push_back(read.column);
    }
  }
  _state_keys.assign(_trace.stateKeys().begin() + keys,
                     _trace.stateKeys().end());
}

bool TransformationRoad::readsUserColumn(const std::string& column) const {
  return contains(_user_columns, column);
}

// Matches tensors to network dimensions by position, so the counts must agree before the loop
// indexes both lists.
void TransformationRoad::checkTensors(const data::OutputColumnsList& columns,
                                      const std::vector<uint32_t>& network_dims,
                                      const std::string& kind) const {
  if (columns.size() != network_dims.size()) {
    throw std::invalid_argument("Saved featurizer makes " +
                                std::to_string(columns.size()) + " " + kind +
                                " tensors, but the network takes " +
                                std::to_string(network_dims.size()) + ".");
  }
  for (size_t i = 0; i < columns.size(); i++) {
    // A tensor without a values column gives a null pointer here, which the loop skips; its
    // indices column is still checked.
    for (const auto* column :
         {&columns[i].indices,
          columns[i].values ? &*columns[i].values : nullptr}) {
      if (column && !_trace.written(*column)) {
        throw std::invalid_argument("Saved featurizer reads " + kind +
                                    " tensor " + std::to_string(i) +
                                    " from column " + quotedText(*column) +
                                    ", which " + _name + " does not write.");
      }
    }
    // The dimension is compared only when the trace knows it; an unknown one is let through.
    auto dim = _trace.dim(columns[i].indices);
    if (dim && *dim != network_dims[i]) {
      throw std::invalid_argument(
          "Saved featurizer gives " + kind + " tensor " + std::to_string(i) +
          " (column " + quotedText(columns[i].indices) + ") dimension " +
          std::to_string(*dim) + ", but the network's " + kind + " " +
          std::to_string(i) + " has dimension " +
          std::to_string(network_dims[i]) + ".");
    }
  }
}

// Columns of the road this one continues count as written too, because the trace includes them.
void TransformationRoad::requireWritten(const std::string& column) const {
  if (!_trace.written(column)) {
    throw std::invalid_argument("Saved " + _name + " does not write column " +
                                quotedText(column) + ".");
  }
}

void TransformationRoad::requireSameWriter(const std::string& column,
                                           const data::Transformation& copy,
                                           const std::string& copy_name) const {
  // Must come first: it throws for an unwritten column, so the pointer dereferenced next is not
  // null.
  requireWritten(column);
  const auto& writer = *_trace.written(column)->writer;
  // Compares the saved settings of the two steps, not their identity, so a separate copy passes if
  // every setting matches. The error names the first differing key.
  if (auto setting = differingKey(*writer.toArchive(), *copy.toArchive())) {
    throw std::invalid_argument("Saved " + copy_name + " differs in '" +
                                *setting + "' from the step of " + _name +
                                " that writes column " + quotedText(column) +
                                ".");
  }
}

// The check runs one way: each column and state key of road must appear in at least one of the
// others, which may use more. Different names may be found in different roads.
void checkUsesAmong(const TransformationRoad& road,
                    const std::vector<const TransformationRoad*>& others) {
  // The member pointer selects which list of the other roads is searched, so columns and state
  // keys share one check and one message.
  auto check = [&](const std::vector<std::string>& names,
                   const std::vector<std::string>& (TransformationRoad::*of)()
                       const,
                   const std::string& what) {
    for (const auto& name : names) {
      bool found = std::any_of(others.begin(), others.end(), [&](auto* other) {
        return contains((other->*of)(), name);
      });
      if (!found) {
        throw std::invalid_argument("Saved " + road.name() + " uses " + what +
                                    " " + quotedText(name) + ", which " +
                                    noneOf(others) + ".");
      }
    }
  };
  check(road.userColumns(), &TransformationRoad::userColumns, "column");
  check(road.stateKeys(), &TransformationRoad::stateKeys, "state key");
}

// Also one way: second may write further columns. Dimensions are compared only when both traces
// know them, so 100 against unknown passes and 100 against 200 throws.
void checkWritesAlso(const TransformationRoad& first,
                     const TransformationRoad& second) {
  for (const auto& [column, written] : first.trace().writtenColumns()) {
    const auto* also = second.trace().written(column);
    if (!also) {
      throw std::invalid_argument("Saved " + first.name() + " writes column " +
                                  quotedText(column) + ", which " +
                                  second.name() + " does not write.");
    }
    if (written.dim && also->dim && *also->dim != *written.dim) {
      throw std::invalid_argument("Saved " + first.name() + " writes column " +
                                  quotedText(column) + " of dimension " +
                                  std::to_string(*written.dim) + ", but " +
                                  second.name() + " writes it of dimension " +
                                  std::to_string(*also->dim) + ".");
    }
  }
}

// The setting argument is wording for the error only; the column must be among those the road
// reads from its input.
void requireUserColumn(const TransformationRoad& road,
                       const std::string& column, const std::string& setting) {
  if (!road.readsUserColumn(column)) {
    throw std::invalid_argument("Saved " + setting + " " + quotedText(column) +
                                " names no column that " + road.name() +
                                " reads.");
  }
}

// Looks only at keys this road's own chains added to the trace, not at those already there from a
// road it continues.
void requireStateKey(const TransformationRoad& road, const std::string& key,
                     const std::string& what) {
  if (!contains(road.stateKeys(), key)) {
    throw std::invalid_argument("Saved " + road.name() + " does not keep " +
                                what + " under state key " + quotedText(key) +
                                ".");
  }
}

}  // namespace velmora::automl

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velmora::data {

class Transformation;

// The columns a chain of transformations reads and writes, and the state
// keys it uses, followed from the steps' settings without running them. Each
// step reports its reads before its writes; a column's dimension is recorded
// where the writer's settings fix it (a dimension read from the state stays
// unknown).
class ColumnTrace {
 public:
  struct Read {
    const Transformation* step;
    std::string column;
  };
  struct Written {
    const Transformation* writer;
    std::optional<size_t> dim;
  };
  struct Mismatch {
    Read read;
    size_t required_dim;
    size_t dim;
  };

  // `required_dim`: the step fails on a column of another known dimension.
  void read(const Transformation& step, const std::string& column,
            std::optional<size_t> required_dim = std::nullopt);
  void write(const Transformation& step, const std::string& column,
             std::optional<size_t> dim);
  // A key under which the step keeps or reads something in the state (a
  // vocabulary, a history tracker).
  void useState(const std::string& key);
  void drop(const std::string& column);
  // The step replaces the whole table, the chain's input columns included.
  void dropAll();

  // The columns steps wrote that the table still holds.
  const std::unordered_map<std::string, Written>& writtenColumns() const {
    return _written;
  }
  // One of them, else null.
  const Written* written(const std::string& column) const;
  std::optional<size_t> dim(const std::string& column) const;

  // Reads of columns no step wrote: the chain's input columns, in order.
  const std::vector<Read>& inputReads() const { return _input_reads; }
  // Reads of columns a step removed.
  const std::vector<Read>& droppedReads() const { return _dropped_reads; }
  const std::vector<Mismatch>& mismatches() const { return _mismatches; }
  // In first-use order, each once.
  const std::vector<std::string>& stateKeys() const { return _state_keys; }

 private:
  std::unordered_map<std::string, Written> _written;
  std::unordered_set<std::string> _dropped;
  bool _inputs_dropped = false;
  std::vector<Read> _input_reads;
  std::vector<Read> _dropped_reads;
  std::vector<Mismatch> _mismatches;
  std::vector<std::string> _state_keys;
};

}  // namespace velmora::data

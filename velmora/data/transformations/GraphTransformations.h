#pragma once

#include <velmora/archive/BinaryArchivesFwd.h>
#include <velmora/data/transformations/Transformation.h>

#include <string>
#include <vector>

namespace velmora::data {

// Stores each row's node in the state's graph: its features from decimal
// columns, its neighbours from a token-array column. Adds no column.
class GraphBuilder final : public Transformation {
 public:
  GraphBuilder(std::string node_id_column, std::string neighbors_column,
               std::vector<std::string> feature_columns);
  explicit GraphBuilder(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

  static constexpr const char* kType = "graph_builder";

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  GraphBuilder() = default;

  std::string _nodeIdColumn;
  std::string _neighborsColumn;
  std::vector<std::string> _featureColumns;
};

// Each row's stored neighbour ids; a node without neighbours gets the single
// token 4294967294.
class NeighborIds final : public Transformation {
 public:
  NeighborIds(std::string node_id_column, std::string output_column);
  explicit NeighborIds(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

  static constexpr const char* kType = "nbr_ids";

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  NeighborIds() = default;

  std::string _nodeIdColumn;
  std::string _outputColumn;
};

// Each row's sum of its neighbours' feature vectors, divided by the sum of
// its entries unless that is zero.
class NeighborFeatures final : public Transformation {
 public:
  NeighborFeatures(std::string node_id_column, std::string output_column);
  explicit NeighborFeatures(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;

  ar::ConstArchivePtr toArchive() const final;

  static constexpr const char* kType = "nbr_features";

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  friend class cereal::access;
  NeighborFeatures() = default;

  std::string _nodeIdColumn;
  std::string _outputColumn;
};

}  // namespace velmora::data

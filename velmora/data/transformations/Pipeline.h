#pragma once

#include <velmora/data/transformations/Transformation.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace velmora::data {

class Pipeline;
using PipelinePtr = std::shared_ptr<Pipeline>;

// Steps applied one after another with one shared state. Immutable: `then`
// makes a new pipeline.
class Pipeline final : public Transformation {
 public:
  explicit Pipeline(std::vector<TransformationPtr> transformations)
      : _transformations(std::move(transformations)) {}
  explicit Pipeline(const ar::Archive& archive);

  static PipelinePtr make(std::vector<TransformationPtr> transformations) {
    return std::make_shared<Pipeline>(std::move(transformations));
  }

  PipelinePtr then(TransformationPtr transformation) const;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  void traceColumns(ColumnTrace& trace) const final;
  // Each step explains the table the steps before it produced.
  void buildExplanationMap(const ColumnMap& input, State& state,
                           ExplanationMap& explanations) const final;
  ar::ConstArchivePtr toArchive() const final;

  const std::vector<TransformationPtr>& transformations() const {
    return _transformations;
  }

  // The pipeline file: the older binary record alone in a binary archive.
  void save(const std::string& path) const;
  void saveStream(std::ostream& output) const;
  static PipelinePtr load(const std::string& path);
  static PipelinePtr loadStream(std::istream& input);

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  Pipeline() = default;

  std::vector<TransformationPtr> _transformations;
};

}  // namespace velmora::data

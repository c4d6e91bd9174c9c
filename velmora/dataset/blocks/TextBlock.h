#pragma once

#include <velmora/dataset/Block.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

namespace velmora::dataset {

// Hashed sparse features of one text column: each distinct index (the
// encoded ids modulo dim) is written once with its count.
class TextBlock final : public Block {
 public:
  // Refuses a missing tokenizer or encoder and a dim of 0.
  TextBlock(ColumnIdentifier col, TextTokenizerPtr tokenizer,
            TextEncoderPtr encoder, bool lowercase, uint32_t dim);

  uint32_t featureDim() const final { return _dim; }
  bool isDense() const final { return false; }
  bool dependsOnRowOrder() const final { return false; }
  Explanation explainIndex(uint32_t index, ColumnarInputSample& row) final;
  void buildSegment(ColumnarInputSample& row,
                    SegmentedFeatureVector& vector) final;
  std::vector<ColumnIdentifier*> columnIdentifiers() final { return {&_col}; }

  const TextTokenizerPtr& tokenizer() const { return _tokenizer; }
  const TextEncoderPtr& encoder() const { return _encoder; }
  bool lowercase() const { return _lowercase; }

  void save(ar::BinaryOutputArchive& archive) const;
  void load(ar::BinaryInputArchive& archive);

 private:
  friend class cereal::access;
  TextBlock() = default;

  void checkUsable() const;
  std::string text(ColumnarInputSample& row) const;

  ColumnIdentifier _col;
  bool _lowercase = false;
  TextTokenizerPtr _tokenizer;
  TextEncoderPtr _encoder;
  uint32_t _dim = 0;
};

}  // namespace velmora::dataset

/*
 * Turns one text column into counted sparse features. The cell is fetched and perhaps lowercased,
 * tokenized, encoded into ids, reduced by dim and merged. Explaining an index repeats the text and
 * token steps and then asks the encoder which token gave it, so both paths must prepare the text
 * alike.
 */
#include <velmora/dataset/blocks/TextBlock.h>

#include <velmora/archive/BinaryArchives.h>
#include <velmora/dataset/ColumnarInput.h>
#include <velmora/dataset/SegmentedFeatureVector.h>
#include <velmora/dataset/TokenEncoding.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <stdexcept>

namespace velmora::dataset {

TextBlock::TextBlock(ColumnIdentifier col, TextTokenizerPtr tokenizer,
                     TextEncoderPtr encoder, bool lowercase, uint32_t dim)
    : _col(std::move(col)),
      _lowercase(lowercase),
      _tokenizer(std::move(tokenizer)),
      _encoder(std::move(encoder)),
      _dim(dim) {
  checkUsable();
}

void TextBlock::checkUsable() const {
  if (!_tokenizer) {
    throw std::invalid_argument("TextBlock needs a tokenizer.");
  }
  if (!_encoder) {
    throw std::invalid_argument("TextBlock needs an encoder.");
  }
  if (_dim == 0) {
    throw std::invalid_argument("TextBlock needs a dim greater than 0.");
  }
}

std::string TextBlock::text(ColumnarInputSample& row) const {
  std::string text = row.column(_col);
  if (_lowercase) {
    // Only A to Z change; bytes of multi-byte characters stay.
    for (char& c : text) {
      // A plain range test, so the result does not depend on the locale as tolower's would.
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  return text;
}

void TextBlock::buildSegment(ColumnarInputSample& row,
                             SegmentedFeatureVector& vector) {
  auto ids = _encoder->encode(_tokenizer->tokenize(text(row)));
  // Reduced before merging: with a dim of 100, ids 5 and 105 become index 5 with a count of 2.
  token_encoding::mod(ids, _dim);
  vector.reserveFeatures(ids.size());
  token_encoding::forEachRepeatedIndex(ids, [&](uint32_t index, float count) {
    vector.addSparseFeatureToSegment(index, count);
  });
}

Explanation TextBlock::explainIndex(uint32_t index, ColumnarInputSample& row) {
  // Kept because the word is looked up in the same, perhaps lowercased, text that was tokenized.
  std::string row_text = text(row);
  auto tokens = _tokenizer->tokenize(row_text);
  uint32_t token = _encoder->explain(tokens, index, _dim);
  return Explanation(_col, _tokenizer->getResponsibleWord(row_text, token));
}

void TextBlock::save(ar::BinaryOutputArchive& archive) const {
  archive(_col, _lowercase, _tokenizer, _encoder, _dim);
}

void TextBlock::load(ar::BinaryInputArchive& archive) {
  archive(_col, _lowercase, _tokenizer, _encoder, _dim);
  // The pointers and dim come from the archive and have bypassed the public constructor's check.
  checkUsable();
}

}  // namespace velmora::dataset

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::dataset::TextBlock,
                               "velmora::dataset::TextBlock")
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::dataset::Block,
                                     velmora::dataset::TextBlock)

#pragma once

#include <velmora/data/Column.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>
#include <velmora/utils/InterruptCheck.h>
#include <velmora/utils/ParallelExceptions.h>

#include <cstdint>
#include <string>
#include <vector>

// What the text transformations share: one text to its feature ids.
namespace velmora::data::text_features {

// Lower-cased (ASCII capitals only) when asked, tokenized, encoded, and each
// id reduced modulo dim.
std::vector<uint32_t> encode(const dataset::TextTokenizer& tokenizer,
                             const dataset::TextEncoder& encoder,
                             const std::string& text, bool lowercase,
                             uint32_t dim);

// visit(row, ids) for every text, rows in parallel; an exception of the
// tokenizer, the encoder or visit fails the call (the first row's is kept)
// after every row has run.
template <class Visit>
void forEachEncodedRow(const ValueColumnBase<std::string>& texts,
                       const dataset::TextTokenizer& tokenizer,
                       const dataset::TextEncoder& encoder, bool lowercase,
                       uint32_t dim, Visit&& visit) {
  const size_t n = texts.numRows();
  // In pieces, so that featurising a whole table can be interrupted.
  ParallelExceptions errors;
  inInterruptiblePieces(n, [&](size_t begin, size_t end) {
#pragma omp parallel for schedule(static) if (end - begin > 1)
    for (size_t i = begin; i < end; i++) {
      errors.run(i, [&] {
        visit(i, encode(tokenizer, encoder, texts.value(i), lowercase, dim));
      });
    }
  });
  errors.rethrow();
}

// A transformation without a tokenizer or an encoder could only crash.
void checkParts(const dataset::TextTokenizerPtr& tokenizer,
                const dataset::TextEncoderPtr& encoder);

}  // namespace velmora::data::text_features

#pragma once

#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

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

// A transformation without a tokenizer or an encoder could only crash.
void checkParts(const dataset::TextTokenizerPtr& tokenizer,
                const dataset::TextEncoderPtr& encoder);

}  // namespace velmora::data::text_features

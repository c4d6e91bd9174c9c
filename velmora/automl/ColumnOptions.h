#pragma once

// The short option strings of column types, turned into objects and numbers.

#include <velmora/archive/Archive.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>

#include <cstdint>
#include <string>

namespace velmora::automl {

class NumericalDataType;

// "words", "words-punct" or "char-k".
dataset::TextTokenizerPtr getTextTokenizer(const std::string& option);

// "none", "local", "global" or "ngram-N".
dataset::TextEncoderPtr getTextEncoder(const std::string& option);

// Refuses the saved form of a tokenizer and an encoder (their toArchive)
// that no option above names, a char-k tokenizer with k = 0 or an n-gram
// encoder with n = 0, in the words that option is refused with: a loaded
// object that was built from options must hold what its options could give.
void checkOptionsGive(const ar::Archive& tokenizer, const ar::Archive& encoder);

// The number of equal bins the column's range is divided into.
uint32_t getNumericalGranularity(const NumericalDataType& type);

}  // namespace velmora::automl

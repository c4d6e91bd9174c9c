#pragma once

// The short option strings of column types, turned into objects and numbers.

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

// The number of equal bins the column's range is divided into.
uint32_t getNumericalGranularity(const NumericalDataType& type);

}  // namespace velmora::automl

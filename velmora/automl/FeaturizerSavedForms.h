#pragma once

// Pieces every featurizer's saved forms share: the
// keys common to their archives, and the owner's pointer record around the
// binary fields.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/archive/Archive.h>
#include <velmora/data/ToTensor.h>
#include <velmora/data/transformations/State.h>

#include <cereal/types/memory.hpp>

#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace velmora::automl {

// "tovel_input_columns", "tovel_label_columns", "delimiter" and "state".
void setSharedArchiveKeys(ar::Map& map, const data::OutputColumnsList& inputs,
                          const data::OutputColumnsList& labels,
                          char delimiter, const data::State& state);

// Refuses a loaded binary form that left a transformation or the state null.
void requireLoaded(bool complete);

template <class T>
void saveOwnedStream(const T& featurizer, std::ostream& output) {
  ar::BinaryOutputArchive archive(output);
  // The owner's pointer record; the featurizer is not owned by it.
  std::shared_ptr<const T> self(std::shared_ptr<const T>(), &featurizer);
  archive(self);
}

template <class T>
std::shared_ptr<T> loadOwnedStream(std::istream& input) {
  ar::BinaryInputArchive archive(input);
  std::shared_ptr<T> featurizer;
  archive(featurizer);
  if (!featurizer) {
    throw std::runtime_error("A saved featurizer stream holds no featurizer.");
  }
  return featurizer;
}

}  // namespace velmora::automl

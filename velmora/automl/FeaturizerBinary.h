#pragma once

// Pieces every featurizer's older binary form shares: output-column lists
// and the owner's pointer record around the fields.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/data/ToTensor.h>

#include <cereal/types/memory.hpp>

#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>

namespace velmora::automl {

void saveOutputColumns(ar::BinaryOutputArchive& archive,
                       const data::OutputColumnsList& columns);
data::OutputColumnsList loadOutputColumns(ar::BinaryInputArchive& archive);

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

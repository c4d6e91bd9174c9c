#pragma once

// Writes older model-builder files (front-object class version 2) for every
// backend from an in-memory one: the front object, the backend's head and
// the network (with the shared classifier around it, where the backend has
// one) through the little-endian writer of the older-layout model fixtures,
// the remaining fields through the library's own writers, continuing the
// same archive's object and name numbering.

#include <velmora/automl/python/OVEXClassifier.h>
#include <velmora/automl/python/OVEXGraphClassifier.h>
#include <velmora/automl/python/OVEXMach.h>
#include <velmora/automl/python/OVEXQueryReformulation.h>
#include <velmora/automl/python/OVEXRecurrentClassifier.h>
#include <velmora/automl/python/OVEXRegression.h>
#include <velmora/automl/python/OVEXSVMClassifier.h>
#include <velmora/automl/ovex/SymPreTrainer.h>
#include <velmora/data/transformations/RegressionBinning.h>
#include <velmora/dataset/TabularFeaturizer.h>
#include <velmora/search/FlashIndex.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/vector.hpp>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "automl/python/MachV1Files.h"

namespace velmora::automl::ovex::testing {

struct OlderBackendFile {
  uint32_t front_version = 2;
  std::string backend_name;
  // Absent for the query-reformulation body, which starts with its fields.
  std::optional<uint32_t> body_version;
  std::optional<std::string> body_library_version = std::string(kVersion);
  // The body's fields written byte by byte, then those the library writes.
  std::function<void(LeWriter&)> head = [](LeWriter&) {};
  std::function<void(ar::BinaryOutputArchive&)> rest =
      [](ar::BinaryOutputArchive&) {};

  std::string bytes() const {
    LeWriter w;
    w.u32(front_version);
    w.str(kVersion);
    w.polymorphicName(backend_name);
    w.u8(1);
    if (body_version) w.u32(*body_version);
    if (body_library_version) w.str(*body_library_version);
    head(w);
    std::ostringstream tail;
    {
      ar::BinaryOutputArchive archive(tail);
      continueNumbering(w, archive);
      rest(archive);
    }
    return w.bytes() + tail.str();
  }
};

// The shared classifier of a backend, by its model's older record.
struct OlderClassifier {
  explicit OlderClassifier(const utils::ClassifierPtr& classifier)
      : model(modelRecord(*classifier->model())),
        embedding(recordComp(*classifier->model(), model,
                             classifier->embeddingComputation())),
        freeze(classifier->freezeHashTables()),
        threshold(classifier->binaryPredictionThreshold()) {}

  void write(LeWriter& w) const {
    // Keyed apart from the model record, which starts at this object.
    writeOlderClassifier(w, &freeze, model, embedding, freeze, threshold);
  }

  ModelRecord model;
  CompPtr embedding;
  bool freeze;
  std::optional<float> threshold;
};

inline std::string olderName(const std::string& backend_class) {
  return "velmora::automl::ovex::" + backend_class;
}

// The file of any backend but the first-generation MACH one (MachV1File).
inline OlderBackendFile olderFile(OVEXBackend& backend) {
  OlderBackendFile file;
  if (auto* b = dynamic_cast<OVEXClassifier*>(&backend)) {
    auto classifier = std::make_shared<OlderClassifier>(b->classifier());
    auto featurizer = b->featurizer();
    file.backend_name = olderName("OVEXClassifier");
    file.body_version = 1;
    file.head = [=](LeWriter& w) { classifier->write(w); };
    file.rest = [=](ar::BinaryOutputArchive& a) { a(featurizer); };
  } else if (auto* b = dynamic_cast<OVEXSVMClassifier*>(&backend)) {
    auto classifier = std::make_shared<OlderClassifier>(b->classifier());
    file.backend_name = olderName("OVEXSVMClassifier");
    file.body_version = 1;
    file.head = [=](LeWriter& w) { classifier->write(w); };
  } else if (auto* b = dynamic_cast<OVEXGraphClassifier*>(&backend)) {
    auto classifier = std::make_shared<OlderClassifier>(b->classifier());
    auto featurizer = b->graphFeaturizer();
    file.backend_name = olderName("OVEXGraphClassifier");
    file.body_version = 1;
    file.head = [=](LeWriter& w) { classifier->write(w); };
    file.rest = [=](ar::BinaryOutputArchive& a) { a(featurizer); };
  } else if (auto* b = dynamic_cast<OVEXMach*>(&backend)) {
    auto classifier = std::make_shared<OlderClassifier>(b->classifier());
    auto featurizer = b->machFeaturizer();
    uint32_t top_k = b->defaultTopKToReturn();
    uint32_t buckets = b->numBucketsToEval();
    float threshold = b->machSamplingThreshold();
    auto store = b->rlhfSampler();
    file.backend_name = olderName("OVEXMach");
    file.body_version = 5;
    file.head = [=](LeWriter& w) { classifier->write(w); };
    file.rest = [=](ar::BinaryOutputArchive& a) {
      a(featurizer, top_k, buckets, threshold);
      a(!store);
      if (store) {
        RLHFSampler copy = *store;
        a(copy);
      }
    };
  } else if (auto* b = dynamic_cast<OVEXRecurrentClassifier*>(&backend)) {
    auto model = std::make_shared<ModelRecord>(modelRecord(*b->getModel()));
    auto target = b->target();
    auto name = b->targetName();
    auto featurizer = b->recurrentFeaturizer();
    bool freeze = b->freezeHashTables();
    file.backend_name = olderName("OVEXRecurrentClassifier");
    file.body_version = 1;
    file.head = [=](LeWriter& w) {
      w.str(name);
      // The target under its own declared type.
      w.u32(0x40000000u);
      if (w.pointerId(target.get())) {
        w.u8(static_cast<uint8_t>(target->delimiter));
        w.u8(target->max_length ? 0 : 1);
        if (target->max_length) w.u32(*target->max_length);
      }
      w.pointerId(model.get());
      legacy::writeModel(w, *model);
    };
    file.rest = [=](ar::BinaryOutputArchive& a) { a(featurizer, freeze); };
  } else if (auto* b = dynamic_cast<OVEXRegression*>(&backend)) {
    auto model = std::make_shared<ModelRecord>(modelRecord(*b->getModel()));
    auto featurizer = b->tabularFeaturizer();
    auto binning = b->binning();
    file.backend_name = olderName("OVEXRegression");
    file.body_version = 1;
    file.head = [=](LeWriter& w) {
      w.pointerId(model.get());
      legacy::writeModel(w, *model);
    };
    file.rest = [=](ar::BinaryOutputArchive& a) { a(featurizer, binning); };
  } else if (auto* b = dynamic_cast<OVEXQueryReformulation*>(&backend)) {
    const auto& reformulator = b->reformulator();
    file.backend_name = olderName("OVEXQueryReformulation");
    file.body_library_version.reset();
    file.rest = [&reformulator](ar::BinaryOutputArchive& a) {
      reformulator.save(a);
    };
  } else {
    throw std::logic_error("No older file for this backend.");
  }
  return file;
}

}  // namespace velmora::automl::ovex::testing

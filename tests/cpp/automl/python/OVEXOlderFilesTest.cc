// Older model-builder files of every backend but the first-generation MACH
// one: written byte by byte from small models made in memory (the Python
// tests compare answers of trained ones), they load as the backend they hold; damaged ones, other class versions and unknown
// names fail with exceptions.

#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/ovex/ConfigFile.h>
#include <velmora/automl/python/OVEX.h>
#include <velmora/dataset/FileDataSource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "automl/python/OVEXTesting.h"
#include "automl/python/OlderBackendFiles.h"
#include "core/MessageCases.h"

namespace velmora::automl::ovex {
namespace {

using testing::OlderBackendFile;
using testing::olderFile;
using tovel::testing::expectMessages;

std::shared_ptr<OVEX> load(const std::string& bytes) {
  std::istringstream input(bytes);
  return OVEX::loadStream(input);
}

class OVEXOlderFiles : public testing::OVEXFront {
 protected:
  using Make = std::function<std::shared_ptr<OVEX>()>;

  // One small model of each backend, by name, made once for all tests.
  std::vector<std::pair<std::string, Make>> backends() {
    static std::map<std::string, std::shared_ptr<OVEX>> made;
    auto all = makers();
    for (auto& [name, make] : all) {
      make = [name = name, make = make] {
        auto& front = made[name];
        if (!front) front = make();
        return front;
      };
    }
    return all;
  }

 private:
  std::vector<std::pair<std::string, Make>> makers() {
    TrainOptions quiet = testing::quietOptions(32);
    OptionMap tiny{{"input_dim", 100u}, {"embedding_dimension", 4u}};
    return {
        {"classification", [=] { return testing::classificationFront(tiny); }},
        {"regression",
         [=] {
           auto types = testing::tableTypes();
           types.erase("label");
           return std::make_shared<OVEX>(types, UserTemporalRelationships{},
                                         "amount", 8u, false, "d", 0, ',',
                                         std::nullopt, tiny);
         }},
        {"sequence",
         [=] {
           ColumnDataTypes types{
               {"text", std::make_shared<TextDataType>()},
               {"seq", std::make_shared<SequenceDataType>(' ', 3u)}};
           return std::make_shared<OVEX>(types, UserTemporalRelationships{},
                                         "seq", 5u, false, "d", 0, ',',
                                         std::nullopt, tiny);
         }},
        {"svm",
         [=] {
           return std::make_shared<OVEX>("svm", 3u, 100u, std::nullopt, tiny);
         }},
        {"query reformulation",
         [=] {
           auto config = pathOf("flash.cfg");
           saveJsonFile(R"({"num_tables": 1, "hashes_per_table": 1,
                            "range": 100, "hash_fn": "MinHash"})",
                        config);
           auto front = std::make_shared<OVEX>(std::nullopt, "b", "small",
                                               true, ',', config, OptionMap{});
           auto data = std::make_shared<dataset::FileDataSource>(
               write("phrases.csv", "b\nhello world\ngood day\n"));
           front->train(data, 0.01f, 1, {}, nullptr, {}, {}, quiet, nullptr,
                        py::dict());
           return front;
         }},
        {"mach",
         [=] {
           OptionMap options = tiny;
           options.set("extreme_classification", true);
           options.set("extreme_output_dim", 20u);
           options.set("extreme_num_hashes", 2u);
           options.set("rlhf", true);
           options.set("rlhf_balancing_docs", 4u);
           options.set("rlhf_balancing_samples_per_doc", 2u);
           ColumnDataTypes types{
               {"text", std::make_shared<TextDataType>()},
               {"label", std::make_shared<CategoricalDataType>()}};
           // Untrained: the balancing-sample store is there, empty.
           return std::make_shared<OVEX>(types, UserTemporalRelationships{},
                                         "label", 10u, true, "d", 0, ',',
                                         std::nullopt, options);
         }},
    };
  }
};

// The cuts checked: every one of a small file, and of a large one those
// near both ends and a spread of the rest.
std::vector<size_t> cuts(size_t size) {
  std::vector<size_t> points;
  for (size_t n = 0; n < size; n++) {
    if (size <= 8192 || n < 1024 || n + 1024 >= size || n % 97 == 0) {
      points.push_back(n);
    }
  }
  return points;
}

TEST_F(OVEXOlderFiles, LoadAsTheirBackendAndSaveInTheCurrentLayout) {
  for (const auto& [name, make] : backends()) {
    SCOPED_TRACE(name);
    auto front = make();
    auto older = olderFile(front->backend()).bytes();
    std::shared_ptr<OVEX> loaded;
    ASSERT_NO_THROW(loaded = load(older));
    EXPECT_EQ(typeid(loaded->backend()), typeid(front->backend()));

    // Saved again, it writes the current layout, which reads back.
    std::ostringstream again;
    loaded->saveStream(again);
    EXPECT_EQ(again.str().substr(0, 4), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(typeid(load(again.str())->backend()), typeid(front->backend()));
  }
}

// The graph network's feature layer always takes 100000 inputs; its body
// is cut with the small network of an SVM model in its place, which reads
// the same way. Once read, the pair is refused: the featurizer makes two
// input tensors for a network that takes one.
std::string smallGraphFile(OVEX& svm) {
  ColumnDataTypes types{{"node", std::make_shared<NodeIDDataType>()},
                        {"nbrs", std::make_shared<NeighborsDataType>()},
                        {"label", std::make_shared<CategoricalDataType>()}};
  OVEX graph(types, UserTemporalRelationships{}, "label", 3u, true, "d", 0,
             ',', std::nullopt, OptionMap{});
  OlderBackendFile file = olderFile(graph.backend());
  file.head = olderFile(svm.backend()).head;
  return file.bytes();
}

class OVEXOlderFileDamage : public OVEXOlderFiles,
                            public ::testing::WithParamInterface<std::string> {
 protected:
  std::string file() {
    for (const auto& [name, make] : backends()) {
      if (GetParam() == "graph" && name == "svm") {
        return smallGraphFile(*make());
      }
      if (name == GetParam()) {
        return olderFile(make()->backend()).bytes();
      }
    }
    throw std::logic_error("No backend " + GetParam());
  }
};

TEST_P(OVEXOlderFileDamage, DamagedFilesFailWithExceptions) {
  auto bytes = file();
  if (GetParam() == "graph") {
    expectMessages<std::invalid_argument>(
        {{[&] { load(bytes); },
          "Saved featurizer makes 2 input tensors, but the network takes 1."}});
  } else {
    ASSERT_NO_THROW(load(bytes));
  }
  for (size_t n : cuts(bytes.size())) {
    EXPECT_ANY_THROW(load(bytes.substr(0, n))) << n;
  }
  // A changed byte is refused or read as other values; never more.
  std::mt19937 gen(7);
  for (size_t i = 0; i < bytes.size(); i += 1 + bytes.size() / 400) {
    std::string flipped = bytes;
    flipped[i] = static_cast<char>(flipped[i] ^ (1 + gen() % 255));
    try {
      load(flipped);
    } catch (const std::exception&) {
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, OVEXOlderFileDamage,
                         ::testing::Values("classification", "regression",
                                           "sequence", "svm", "graph",
                                           "query reformulation", "mach"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

TEST_F(OVEXOlderFiles, OtherClassVersionsAndUnknownNamesAreRefused) {
  auto all = backends();
  const std::string prefix =
      "The model you are loading is not compatible with the current version "
      "of velmora (v0.7.39). Please downgrade to the version the model was "
      "saved with (v";
  for (const auto& [name, make] : all) {
    SCOPED_TRACE(name);
    auto front = make();
    OlderBackendFile file = olderFile(front->backend());
    auto with = [&](const std::function<void(OlderBackendFile&)>& change) {
      OlderBackendFile changed = file;
      change(changed);
      return changed.bytes();
    };
    tovel::testing::MessageCases cases;
    for (uint32_t version : {0u, 1u}) {
      auto bytes =
          with([&](OlderBackendFile& f) { f.front_version = version; });
      // The running version's name with another class version: damage.
      cases.emplace_back([bytes] { load(bytes); },
                         "Its class version field holds " +
                             std::to_string(version) +
                             ", which is not one velmora v0.7.39 (the version "
                             "it names) writes.");
    }
    if (file.body_version) {
      // The body's own check names the writer's version.
      auto bytes = with([](OlderBackendFile& f) {
        *f.body_version += 1;
        f.body_library_version = "0.7.1+old";
      });
      cases.emplace_back([bytes] { load(bytes); }, prefix + "0.7.1)");
      // A version field that holds no version names no version either.
      auto garbled = with([](OlderBackendFile& f) {
        *f.body_version += 1;
        f.body_library_version = "velmora::ar::Map";
      });
      cases.emplace_back([garbled] { load(garbled); },
                         "Its version field holds 'velmora::ar::Map', which "
                         "is not a library version.");
    }
    expectMessages<std::invalid_argument>(cases);
  }

  auto front = all.front().second();
  auto renamed = [&](const std::string& name) {
    OlderBackendFile file = olderFile(front->backend());
    file.backend_name = name;
    return file.bytes();
  };
  expectMessages<std::runtime_error>({
      {[&] { load(renamed("velmora::Other")); },
       "Trying to load an unregistered polymorphic type (velmora::Other).\n"
       "Make sure your type is registered with CEREAL_REGISTER_TYPE and that "
       "the archive you are using was included (and registered with "
       "CEREAL_REGISTER_ARCHIVE) prior to calling CEREAL_REGISTER_TYPE.\n"
       "If your type is already registered and you still see this error, you "
       "may need to use CEREAL_REGISTER_DYNAMIC_INIT."},
  });
  // A class that is no backend is refused before its body is read; another
  // backend's name fails reading a body that is not its own.
  expectMessages<std::invalid_argument>({
      {[&] { load(renamed("velmora::automl::data::TextDataType")); },
       "Saved model holds a velmora::automl::data::TextDataType where its "
       "backend belongs."},
  });
  EXPECT_ANY_THROW(load(renamed("velmora::automl::ovex::OVEXRegression")));
}

}  // namespace
}  // namespace velmora::automl::ovex

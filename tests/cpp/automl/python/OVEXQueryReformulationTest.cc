// The query-reformulation backend: construction, phrase featurization,
// retrieval with and without a source column or the spell checker,
// evaluation, the archive form and independence from the thread count.

#include <velmora/archive/Archive.h>
#include <velmora/automl/ovex/ConfigFile.h>
#include <velmora/automl/python/OVEXQueryReformulation.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/hashing/MinHash.h>
#include <velmora/hashing/MurmurHash.h>
#include <velmora/utils/Random.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "core/MessageCases.h"
#include "core/python/ScratchModule.h"

namespace velmora::automl::ovex {
namespace {

using tovel::testing::expectMessages;
using Answers = QueryReformulator::Answers<std::string>;

std::string writeFile(const std::string& name, const std::string& text) {
  auto dir = std::filesystem::temp_directory_path() /
             ("velmora-query-reformulation-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / name).string();
  std::ofstream(path) << text;
  return path;
}

dataset::DataSourcePtr source(const std::string& name,
                              const std::string& text) {
  return std::make_shared<dataset::FileDataSource>(writeFile(name, text));
}

// Distinct phrases of two or three made-up words.
std::vector<std::string> makePhrases(size_t count, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::string> words;
  for (int w = 0; w < 3000; w++) {
    std::string word;
    size_t length = 4 + gen() % 5;
    for (size_t c = 0; c < length; c++) word += static_cast<char>('a' + gen() % 26);
    words.push_back(word);
  }
  std::set<std::string> seen;
  std::vector<std::string> phrases;
  while (phrases.size() < count) {
    std::string phrase = words[gen() % words.size()];
    for (size_t w = 1 + gen() % 2; w > 0; w--) phrase += " " + words[gen() % words.size()];
    if (seen.insert(phrase).second) phrases.push_back(phrase);
  }
  return phrases;
}

// One character substituted, deleted or inserted, never at the ends.
std::string misspell(const std::string& phrase, std::mt19937& gen) {
  std::string out = phrase;
  size_t pos = 1 + gen() % (out.size() - 2);
  char letter = static_cast<char>('a' + gen() % 26);
  switch (gen() % 3) {
    case 0: out[pos] = letter == out[pos] ? 'z' : letter; break;
    case 1: out.erase(pos, 1); break;
    default: out.insert(pos, 1, letter);
  }
  return out;
}

std::string targetsCsv(const std::vector<std::string>& phrases) {
  std::string csv = "target\n";
  for (const auto& p : phrases) csv += p + "\n";
  return csv;
}

// Columns source,target: each row a misspelling of its target.
std::string pairsCsv(const std::vector<std::string>& phrases, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string csv = "source,target\n";
  for (const auto& p : phrases) csv += misspell(p, gen) + "," + p + "\n";
  return csv;
}

OVEXQueryReformulation makeBackend(bool with_source, bool spell = false,
                                   OptionMap options = {}) {
  return OVEXQueryReformulation(
      with_source ? std::optional<std::string>("source") : std::nullopt,
      "target", "small", spell, ',', std::nullopt, options);
}

TrainOptions quiet() {
  TrainOptions options;
  options.verbose = false;
  return options;
}

void train(OVEXQueryReformulation& backend, const dataset::DataSourcePtr& data,
           TrainOptions options = quiet()) {
  backend.train(data, 0.1f, 1, {}, nullptr, {}, {}, options, nullptr,
                py::dict());
}

dataset::MapInputBatch queries(const std::vector<std::string>& phrases) {
  dataset::MapInputBatch rows;
  for (const auto& p : phrases) rows.push_back({{"phrase", p}});
  return rows;
}

Answers ask(OVEXQueryReformulation& backend,
            const std::vector<std::string>& phrases, uint32_t top_k) {
  return backend.predictBatch(queries(phrases), false, false, top_k)
      .cast<Answers>();
}

float recall(OVEXQueryReformulation& backend,
             const dataset::DataSourcePtr& data, uint32_t top_k,
             bool verbose = false) {
  py::dict kwargs;
  kwargs["top_k"] = top_k;
  auto history = backend.evaluate(data, {}, false, verbose, kwargs)
                     .cast<std::map<std::string, std::vector<float>>>();
  EXPECT_EQ(history.size(), 1u);
  EXPECT_EQ(history.at("val_recall").size(), 1u);
  return history.at("val_recall").at(0);
}

std::string bytesOf(const ar::ConstArchivePtr& archive) {
  std::ostringstream out;
  ar::serialize(archive, out);
  return out.str();
}

OVEXQueryReformulation reloaded(OVEXQueryReformulation& backend) {
  std::istringstream in(bytesOf(backend.toArchive(false)));
  return OVEXQueryReformulation(*ar::deserialize(in));
}

// The sorted indices of a phrase's query vector.
std::vector<uint32_t> indicesOf(const OVEXQueryReformulation& backend,
                                const std::string& phrase) {
  auto vectors = backend.reformulator().featurize(queries({phrase}));
  std::vector<uint32_t> indices(vectors[0].active_neurons,
                                vectors[0].active_neurons + vectors[0].len);
  std::sort(indices.begin(), indices.end());
  return indices;
}

// Where gram g lands in block j of the hashed vector.
uint32_t gramIndex(const std::string& gram, uint32_t block) {
  constexpr uint32_t kRange = 4294967295u;
  uint32_t t = hashing::MurmurHash(gram.data(),
                                   static_cast<uint32_t>(gram.size()), 341) %
               kRange;
  return (t ^ ((t << 6) + (t >> 2) + 0x9e3779b9u + block)) % kRange;
}

std::vector<uint32_t> sortedIndices(
    const std::vector<std::pair<std::string, uint32_t>>& grams) {
  std::vector<uint32_t> indices;
  for (const auto& [gram, block] : grams) indices.push_back(gramIndex(gram, block));
  std::sort(indices.begin(), indices.end());
  return indices;
}

TEST(OVEXQueryReformulation, ConstructionChecksSizeAndNGrams) {
  python::testing::startInterpreter();
  auto make = [](const std::string& size, OptionMap options,
                 std::optional<std::string> config = std::nullopt) {
    return OVEXQueryReformulation(std::nullopt, "target", size, false, ',',
                                  config, options);
  };
  expectMessages<std::invalid_argument>({
      {[&] { make("tiny", {}); },
       "Invalid dataset_size parameter. Must be 'small', 'medium' or "
       "'large'."},
      {[&] { make("small", {{"n_grams", std::vector<int32_t>{3, 0}}}); },
       "n_grams argument must contain only positive integers."},
      {[&] { make("small", {{"n_grams", std::vector<int32_t>{-2}}}); },
       "n_grams argument must contain only positive integers."},
      {[&] { make("small", {{"n_grams", std::string("3")}}); },
       "Expected parameter 'n_grams' to have type List[int]."},
  });

  auto small = make("SmAll", {});
  const auto& index = small.reformulator().flashIndex();
  const auto* minhash =
      dynamic_cast<const hashing::MinHash*>(index.hashFunction().get());
  ASSERT_NE(minhash, nullptr);
  EXPECT_EQ(minhash->getNumTables(), 64u);
  EXPECT_EQ(minhash->getHashesPerTable(), 2u);
  EXPECT_EQ(minhash->getRange(), 10000u);
  EXPECT_EQ(index.hashTable()->reservoirSize(), std::optional<uint64_t>(128));

  // With a configuration file the size is never looked at; the file's
  // parameters resolve against the options.
  auto config = writeFile("flash.cfg", "");
  saveJsonFile(
      R"({"num_tables": 8, "hashes_per_table": 1, "range": {"param_name": "r"},
          "hash_fn": "MinHash"})",
      config);
  auto configured = make("tiny", {{"r", 500u}}, config);
  const auto& fn = *configured.reformulator().flashIndex().hashFunction();
  EXPECT_EQ(fn.getNumTables(), 8u);
  EXPECT_EQ(fn.getRange(), 500u);
  EXPECT_FALSE(configured.reformulator().flashIndex().hashTable()
                   ->reservoirSize());

  expectMessages<std::runtime_error>({
      {[&] { small.getModel(); },
       "Method 'accessing underlying model' is not supported for this type "
       "of model."},
  });
}

TEST(OVEXQueryReformulation, FeaturizesCharacterNGramsPerBlock) {
  python::testing::startInterpreter();
  auto backend = makeBackend(false);
  EXPECT_EQ(indicesOf(backend, "ab"), sortedIndices({{"ab", 1}, {"ab", 2}}));
  EXPECT_EQ(indicesOf(backend, "abcd"),
            sortedIndices({{"abc", 1}, {"bcd", 1}, {"abcd", 2}}));
  EXPECT_EQ(indicesOf(backend, "ABcd"), indicesOf(backend, "abcd"));
  EXPECT_TRUE(indicesOf(backend, "").empty());
  // A row without "phrase" reads as empty text.
  auto vectors = backend.reformulator().featurize({{{"other", "abcd"}}});
  EXPECT_EQ(vectors.at(0).len, 0u);
}

TEST(OVEXQueryReformulation, EveryTrainedPhraseFindsItself) {
  python::testing::startInterpreter();
  auto phrases = makePhrases(10000, 1);
  auto backend = makeBackend(/* with_source= */ true);
  // The header lacks the source column: the targets alone are indexed.
  auto data = source("targets.csv", targetsCsv(phrases));
  train(backend, data);
  EXPECT_EQ(backend.reformulator().phraseIdMap()->size(), 10000u);
  // Ids follow the file's rows.
  EXPECT_EQ(backend.reformulator().phraseIdMap()->getString(0), phrases[0]);
  EXPECT_EQ(backend.reformulator().phraseIdMap()->getString(9999),
            phrases[9999]);

  auto [found, scores] = ask(backend, phrases, 3);
  ASSERT_EQ(found.size(), phrases.size());
  size_t missing = 0;
  for (size_t i = 0; i < phrases.size(); i++) {
    auto at = std::find(found[i].begin(), found[i].end(), phrases[i]);
    if (at == found[i].end() || scores[i][at - found[i].begin()] != 1.0f) {
      missing++;
    }
  }
  EXPECT_EQ(missing, 0u);

  // Training again reuses every id.
  data->restart();
  train(backend, data);
  EXPECT_EQ(backend.reformulator().phraseIdMap()->size(), 10000u);
  for (uint32_t id : {0u, 4321u, 9999u}) {
    EXPECT_EQ(backend.reformulator().phraseIdMap()->getString(id), phrases[id]);
  }

  data->restart();
  expectMessages<std::invalid_argument>({
      {[&] { recall(backend, data, 5); },
       "Cannot evalate query reformulation without both source and target "
       "columns."},
      {[&] {
         auto without_source = makeBackend(false);
         recall(without_source, data, 5);
       },
       "Cannot evalate query reformulation without both source and target "
       "columns."},
  });
}

TEST(OVEXQueryReformulation, MisspellingsLeadToTheirCorrections) {
  python::testing::startInterpreter();
  auto phrases = makePhrases(2000, 2);
  auto backend = makeBackend(true);
  auto data = source("pairs.csv", pairsCsv(phrases, 3));
  train(backend, data);

  // The trained misspellings, read back from the file, answer their targets.
  std::ifstream file(writeFile("pairs-copy.csv", pairsCsv(phrases, 3)));
  std::string line;
  std::getline(file, line);
  std::vector<std::string> misspelled;
  while (std::getline(file, line)) misspelled.push_back(line.substr(0, line.find(',')));
  auto [found, scores] = ask(backend, misspelled, 1);
  size_t first = 0;
  for (size_t i = 0; i < phrases.size(); i++) {
    first += !found[i].empty() && found[i][0] == phrases[i];
  }
  EXPECT_EQ(first, phrases.size());

  // Unseen misspellings of the same phrases; and one unknown target.
  auto fresh = source("fresh.csv", pairsCsv(phrases, 4) + "qqq,never seen\n");
  auto before = bytesOf(backend.reformulator().phraseIdMap()->toArchive());
  float r = recall(backend, fresh, 5);
  EXPECT_GT(r, 0.8f);
  EXPECT_LT(r, 1.0f);
  EXPECT_EQ(bytesOf(backend.reformulator().phraseIdMap()->toArchive()), before);
}

TEST(OVEXQueryReformulation, EdgeAnswersAndMessages) {
  python::testing::startInterpreter();
  auto fresh = makeBackend(false);
  auto empty = fresh.predict({{"phrase", "anything"}}, false, false, 5)
                   .cast<Answers>();
  EXPECT_EQ(empty, Answers({{}}, {{}}));

  auto backend = makeBackend(false);
  auto phrases = makePhrases(100, 5);
  train(backend, source("few.csv", targetsCsv(phrases)));
  EXPECT_EQ(ask(backend, {phrases[0], phrases[1]}, 0),
            Answers({{}, {}}, {{}, {}}));
  auto single =
      backend.predict({{"phrase", phrases[7]}}, false, false, 2).cast<Answers>();
  ASSERT_EQ(single.first.size(), 1u);
  EXPECT_EQ(single.first[0].at(0), phrases[7]);

  auto data = source("pairs-small.csv", pairsCsv(phrases, 6));
  expectMessages<std::invalid_argument>({
      {[&] { backend.predict({{"phrase", "x"}}, false, false, std::nullopt); },
       "top_k is a required argument for query reformulation."},
      {[&] { backend.predictBatch(queries({"x"}), false, false, std::nullopt); },
       "top_k is a required argument for query reformulation."},
      {[&] { makeBackend(true).evaluate(data, {}, false, false, py::dict()); },
       "top_k is a required argument for query reformulation."},
      {[&] { backend.predictBatch({}, false, false, 5); },
       "Cannot featurize empty batch."},
      {[&] { train(backend, source("empty.csv", "")); },
       "Cannot read empty file."},
      {[&] {
         auto with_source = makeBackend(true);
         train(with_source, source("empty2.csv", ""));
       },
       "File '" + writeFile("empty2.csv", "") + "' is empty."},
      {[&] { train(backend, source("header.csv", "target\n")); },
       "Did not find any data to load from the data source '" +
           writeFile("header.csv", "target\n") + "'."},
  });
  expectMessages<std::runtime_error>({
      {[&] { train(backend, source("other.csv", "text\nabc\n")); },
       "Expected a column named 'target' in header but could not find it."},
  });
}

TEST(OVEXQueryReformulation, SpellCheckerCorrectsUnseenMisspellings) {
  python::testing::startInterpreter();
  auto phrases = makePhrases(500, 7);
  phrases.push_back("hello world");
  phrases.push_back("hello there");
  phrases.push_back("brave new world");
  auto backend = makeBackend(true, /* spell= */ true);
  auto data = source("spell.csv", pairsCsv(phrases, 8));
  train(backend, data);

  auto [found, scores] = ask(backend, {"helo wrld", "hello world"}, 3);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(std::find(found[0].begin(), found[0].end(), "hello world"),
            found[0].end());
  EXPECT_LE(found[0].size(), 3u);
  EXPECT_EQ(found[1].at(0), "hello world");
  for (size_t i = 1; i < scores[0].size(); i++) {
    EXPECT_GE(scores[0][i - 1], scores[0][i]);
  }
  EXPECT_GT(recall(backend, source("spell-eval.csv", pairsCsv(phrases, 9)), 5),
            0.8f);

  auto copy = reloaded(backend);
  std::vector<std::string> asked = {"helo wrld", "brave nw world", "hello"};
  for (size_t i = 0; i < 50; i++) asked.push_back(phrases[i]);
  EXPECT_EQ(ask(copy, asked, 5), ask(backend, asked, 5));
}

TEST(OVEXQueryReformulation, VerboseBarsClose) {
  python::testing::startInterpreter();
  auto phrases = makePhrases(300, 10);
  auto backend = makeBackend(true);
  auto data = source("verbose.csv", pairsCsv(phrases, 11));
  TrainOptions options;
  options.batch_size = 100;
  testing::internal::CaptureStdout();
  train(backend, data, options);
  data->restart();
  float r = recall(backend, data, 5, /* verbose= */ true);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\rtrain | time "), std::string::npos) << out;
  EXPECT_NE(out.find("evaluate | recall=" + fmt::format("{}", r) + " | time "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("s | complete"), std::string::npos);
}

TEST(OVEXQueryReformulation, ArchiveFormRoundTrips) {
  python::testing::startInterpreter();
  auto phrases = makePhrases(1000, 12);
  auto backend = makeBackend(false);
  train(backend, source("plain.csv", pairsCsv(phrases, 13)));
  auto archive = backend.toArchive(true);
  EXPECT_EQ(archive->getAs<std::string>("type"), "ovex_query_reformulation");
  EXPECT_FALSE(archive->contains("incorrect_column_name"));
  EXPECT_FALSE(archive->contains("symspell_backend"));
  EXPECT_EQ(archive->getAs<char>("delimiter"), ',');
  EXPECT_EQ(archive->getAs<std::vector<uint32_t>>("n_grams"),
            (std::vector<uint32_t>{3, 4}));

  auto copy = reloaded(backend);
  EXPECT_FALSE(copy.toArchive(false)->contains("incorrect_column_name"));
  std::vector<std::string> asked(phrases.begin(), phrases.begin() + 200);
  std::mt19937 gen(14);
  for (size_t i = 0; i < 200; i++) asked.push_back(misspell(phrases[i], gen));
  EXPECT_EQ(ask(copy, asked, 5), ask(backend, asked, 5));
  // The loaded model keeps learning with the same ids.
  train(copy, source("more.csv", targetsCsv(makePhrases(50, 15))));
  EXPECT_EQ(copy.reformulator().phraseIdMap()->getString(0), phrases[0]);

  auto five = makeBackend(true, false, {{"n_grams", std::vector<int32_t>{5}}});
  auto five_copy = reloaded(five);
  EXPECT_EQ(five.toArchive(false)->getAs<std::string>("incorrect_column_name"),
            "source");
  EXPECT_EQ(five_copy.reformulator().nGrams(), (std::vector<uint32_t>{5}));
  EXPECT_EQ(indicesOf(five_copy, "abcdef"),
            sortedIndices({{"abcde", 1}, {"bcdef", 1}}));

  // Fields that would leave an unusable model are refused.
  auto with = [&](const std::string& key, ar::ConstArchivePtr value) {
    auto map = ar::Map::make();
    for (const auto& [k, v] : archive->map()) {
      if (k != key) map->set(k, v);
    }
    map->set(key, std::move(value));
    return map;
  };
  expectMessages<std::invalid_argument>({
      {[&] {
         OVEXQueryReformulation(
             *with("n_grams", ar::value(std::vector<uint32_t>{3, 0})));
       },
       "n_grams argument must contain only positive integers."},
      {[&] { OVEXQueryReformulation(*with("use_spell_checker", ar::value(true))); },
       "A query reformulation model that uses the spell checker must hold "
       "its symspell_backend."},
  });
}

// The same seed gives the same model and answers on 1 and on 4 threads.
TEST(OVEXQueryReformulation, ThreadCountDoesNotChangeResults) {
  python::testing::startInterpreter();
  auto phrases = makePhrases(3000, 16);
  auto data = source("threads.csv", pairsCsv(phrases, 17));
  std::vector<std::string> asked(phrases.begin(), phrases.begin() + 300);
  std::mt19937 gen(18);
  for (size_t i = 0; i < 300; i++) asked.push_back(misspell(phrases[i], gen));

  // A smaller index than the presets keeps the archives quick to compare.
  auto config = writeFile("threads.cfg", "");
  saveJsonFile(R"({"num_tables": 16, "hashes_per_table": 2, "range": 3000,
                   "hash_fn": "MinHash", "reservoir_size": 64})",
               config);
  const int threads = omp_get_max_threads();
  auto run = [&](int n, bool spell) {
    omp_set_num_threads(n);
    setSeed(99);
    data->restart();
    OVEXQueryReformulation backend("source", "target", "small", spell, ',',
                                   config, {});
    TrainOptions options = quiet();
    options.batch_size = 1000;
    train(backend, data, options);
    auto result = std::make_pair(bytesOf(backend.toArchive(false)),
                                 ask(backend, asked, 10));
    omp_set_num_threads(threads);
    return result;
  };
  for (bool spell : {false, true}) {
    auto one = run(1, spell);
    auto four = run(4, spell);
    EXPECT_TRUE(one.first == four.first) << "spell checker " << spell;
    EXPECT_EQ(one.second, four.second) << "spell checker " << spell;
  }
}

}  // namespace
}  // namespace velmora::automl::ovex

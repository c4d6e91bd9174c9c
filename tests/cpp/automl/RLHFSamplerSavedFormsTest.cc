// The saved forms of both balancing-sample stores (archive tree and byte
// forms), and the conversion of the first generation's store into the newer
// one.

#include <velmora/archive/Archive.h>
#include <velmora/archive/BinaryArchives.h>
#include <velmora/automl/RLHFSampler.h>
#include <velmora/automl/RLHFSamplerV1.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MessageCases.h"
#include "core/legacy/LegacyWriter.h"

namespace velmora::automl {
namespace {

using legacy::LeWriter;
using tovel::testing::expectMessages;

template <class Store>
std::string write(Store& store) {
  std::ostringstream out;
  ar::BinaryOutputArchive archive(out);
  archive(store);
  return out.str();
}

template <class Store>
void read(const std::string& bytes, Store& store) {
  std::istringstream in(bytes);
  ar::BinaryInputArchive archive(in);
  archive(store);
}

// Every proper prefix of a form fails to load, never crashes, and leaves the
// target store as it was (same() compares it with its state before).
template <class Store>
void expectEveryTruncationThrows(const std::string& bytes, Store& target,
                                 const std::function<bool()>& same) {
  for (size_t cut = 0; cut < bytes.size(); cut++) {
    // Any exception type will do, since a cut can fall inside a count, a name or a number and fail
    // in different ways.
    EXPECT_ANY_THROW(read(bytes.substr(0, cut), target)) << "cut " << cut;
    // A fatal assertion returns from this helper at once, so a target already altered by one cut
    // is not used for the next.
    ASSERT_TRUE(same()) << "cut " << cut;
  }
}

// Writes a byte form of documents 1, 2, ... holding the given numbers of
// samples, then the given id set, with the given per-document cap.
using FormWriter = std::function<std::string(uint64_t per_doc,
                                             std::vector<uint64_t> samples_each,
                                             std::vector<uint32_t> ids)>;

// The damage every byte form refuses: a cap of 0, a document without
// samples, and an id set unlike the documents.
template <class Store>
void expectDamageRefused(const FormWriter& form, Store& target) {
  // Three cases share this message: a document missing from the set, an id without a document, and
  // equal counts with different ids, 1 against 2. The last shows that comparing sizes is not
  // enough.
  const std::string ids_differ =
      "Invalid balancing samples: the document ids differ from the documents "
      "that hold samples.";
  expectMessages<std::invalid_argument>({
      {[&] { read(form(0, {1}, {1}), target); },
       "The number of balancing samples per document must be at least 1."},
      {[&] {
         read(form(2, {1, 0}, {1, 2}), target);
       },
       "Invalid balancing samples: document 2 holds no sample."},
      {[&] {
         read(form(2, {1, 1}, {1}), target);
       },
       ids_differ},
      {[&] {
         read(form(2, {1}, {1, 2}), target);
       },
       ids_differ},
      {[&] { read(form(2, {1}, {2}), target); }, ids_differ},
  });
}

// In the order the store writes them and makeStore passes them. Each name has three characters,
// and the byte offsets of the hostile-count test are computed from that length.
const char* const kColumns[] = {"idx", "val", "lab", "doc"};

RLHFSampler makeStore(uint64_t max_docs, uint64_t per_doc) {
  return RLHFSampler("idx", "val", "lab", "doc", 100, 10, max_docs, per_doc);
}

bool sameSamples(const BalancingSample& a, const BalancingSample& b) {
  return a.indices == b.indices && a.values == b.values && a.labels == b.labels;
}

void expectSameStores(const RLHFSampler& a, const RLHFSampler& b) {
  EXPECT_EQ(a.indicesColumn(), b.indicesColumn());
  EXPECT_EQ(a.valuesColumn(), b.valuesColumn());
  EXPECT_EQ(a.labelsColumn(), b.labelsColumn());
  EXPECT_EQ(a.docIdsColumn(), b.docIdsColumn());
  EXPECT_EQ(a.indicesDim(), b.indicesDim());
  EXPECT_EQ(a.labelDim(), b.labelDim());
  EXPECT_EQ(a.maxDocs(), b.maxDocs());
  EXPECT_EQ(a.maxSamplesPerDoc(), b.maxSamplesPerDoc());
  EXPECT_EQ(a.docIds(), b.docIds());
  // Equal counts, together with at() finding each document of a in b, prove that both hold the
  // same documents. A missing one throws out of at().
  ASSERT_EQ(a.samples().size(), b.samples().size());
  for (const auto& [doc, list] : a.samples()) {
    const auto& other = b.samples().at(doc);
    ASSERT_EQ(list.size(), other.size()) << doc;
    for (size_t i = 0; i < list.size(); i++) {
      EXPECT_TRUE(sameSamples(list[i], other[i])) << doc << " slot " << i;
    }
  }
}

// Drawing advances the store's generator, so a second call on the same store need not give the
// same documents; compare stores with equally many draws behind them.
std::vector<uint32_t> drawnDocs(RLHFSampler& store, uint64_t n) {
  auto table = store.balancingSamplesForAssociate(n);
  auto ids = table.getValueColumn<uint32_t>("doc");
  std::vector<uint32_t> out;
  for (size_t i = 0; i < ids->numRows(); i++) out.push_back(ids->value(i));
  return out;
}

TEST(RLHFSampler, ArchiveKeepsEverythingAndRestartsTheGenerator) {
  auto store = makeStore(10, 4);
  // Three samples stay below the cap of 4, so no slot is replaced and the saved list is known in
  // full.
  for (uint32_t s = 0; s < 3; s++)
    store.addSample(4, {{s, 7}, {1.0f, 0.5f * s}, {s}});
  store.addSample(8, {{9}, {2.0f}, {3, 4}});
  store.balancingSamplesForAssociate(3);  // the archive holds no draws

  auto archive = store.toArchive();
  auto first = RLHFSampler::fromArchive(*archive);
  expectSameStores(store, first);
  std::stringstream bytes;
  ar::serialize(archive, bytes);
  auto second = RLHFSampler::fromArchive(*ar::deserialize(bytes));
  expectSameStores(store, second);
  // One copy comes from the tree and the other from its bytes. Both restart from the same seed, so
  // they draw alike, although the original store had already drawn before it was saved.
  EXPECT_EQ(drawnDocs(first, 9), drawnDocs(second, 9));
}

// Saved data a later draw would fail on is refused when read.
TEST(RLHFSampler, RefusesDamagedArchives) {
  // Builds the archive tree by hand for one document, with dimensions 100 and 10. The three lists
  // are parallel: entry i of indices, values and labels forms sample i. The column names are just
  // the keys repeated, as these cases do not depend on them.
  auto base = [](uint64_t per_doc, uint64_t doc_id,
                 std::vector<std::vector<uint32_t>> indices,
                 std::vector<std::vector<float>> values,
                 std::vector<std::vector<uint32_t>> labels) {
    auto map = ar::Map::make();
    for (const char* key :
         {"indices_col", "values_col", "labels_col", "doc_ids_col"}) {
      map->set(key, ar::Value<std::string>::make(key));
    }
    map->set("indices_dim", ar::Value<uint64_t>::make(100));
    map->set("label_dim", ar::Value<uint64_t>::make(10));
    map->set("max_docs", ar::Value<uint64_t>::make(10));
    map->set("max_samples_per_doc", ar::Value<uint64_t>::make(per_doc));
    auto doc = ar::Map::make();
    doc->set("doc_id", ar::Value<uint64_t>::make(doc_id));
    doc->set("indices", ar::Value<decltype(indices)>::make(indices));
    doc->set("values", ar::Value<decltype(values)>::make(values));
    doc->set("labels", ar::Value<decltype(labels)>::make(labels));
    auto list = ar::List::make();
    list->append(doc);
    map->set("balancing_samples", list);
    return map;
  };
  // Index 100 and label 10 equal the dimensions, so they are the first values out of range; 99 and
  // 9 would be the highest valid ones.
  expectMessages<std::invalid_argument>({
      {[&] { RLHFSampler::fromArchive(*base(0, 1, {{1}}, {{1}}, {{1}})); },
       "The number of balancing samples per document must be at least 1."},
      {[&] { RLHFSampler::fromArchive(*base(2, 1, {}, {}, {})); },
       "Invalid balancing samples: document 1 holds no sample or has an id "
       "out of range."},
      {[&] { RLHFSampler::fromArchive(*base(2, 1, {{100}}, {{1}}, {{1}})); },
       "Invalid balancing samples: a sample of document 1 exceeds the store's "
       "dimensions."},
      {[&] { RLHFSampler::fromArchive(*base(2, 1, {{1}}, {{1}}, {{10}})); },
       "Invalid balancing samples: a sample of document 1 exceeds the store's "
       "dimensions."},
  });
  // The number of index lists decides how many samples are read. Two are announced here, so a
  // values list or a labels list with one entry runs out at the second sample.
  EXPECT_THROW(RLHFSampler::fromArchive(*base(2, 1, {{1}, {2}}, {{1}}, {{1}})),
               std::out_of_range);
  EXPECT_THROW(
      RLHFSampler::fromArchive(*base(2, 1, {{1}, {2}}, {{1}, {1}}, {{1}})),
      std::out_of_range);

  // Extra values are ignored.
  auto longer = RLHFSampler::fromArchive(*base(2, 1, {{1}}, {{1}, {2}}, {{1}}));
  ASSERT_EQ(longer.samples().at(1).size(), 1u);
  EXPECT_EQ(longer.samples().at(1)[0].values, std::vector<float>{1});
}

// The older form's head: names, dimensions 100 and 10, and the caps.
void writeHead(LeWriter& w, uint64_t max_docs, uint64_t per_doc) {
  for (const char* name : kColumns) w.str(name);
  for (uint64_t number : {uint64_t{100}, uint64_t{10}, max_docs, per_doc}) {
    w.u64(number);
  }
}

// Index and label lists are variable in length and start with a 64-bit count, here 1 for both.
void writeSample(LeWriter& w, uint32_t index, float value, uint32_t label) {
  w.u64(1);
  w.u32(index);
  w.floats({value});
  w.u64(1);
  w.u32(label);
}

TEST(RLHFSamplerBytes, EmptyStoreIsNamesNumbersAndTwoZeroCounts) {
  auto store = makeStore(7, 3);
  LeWriter expected;
  writeHead(expected, 7, 3);
  // The first zero counts the documents with samples, the second the ids in the separate id set.
  expected.u64(0);
  expected.u64(0);
  EXPECT_EQ(write(store), expected.bytes());
}

TEST(RLHFSamplerBytes, OlderFormKeepsEverythingAndRestartsTheGenerator) {
  auto store = makeStore(10, 3);
  // doc % 4 + 1 gives 1 sample to document 4, 1 to document 8 and 4 to document 15. The last is
  // one above the cap of 3, so a store that has dealt with a full document is saved as well.
  for (uint32_t doc : {4u, 8u, 15u}) {
    for (uint32_t s = 0; s < doc % 4 + 1; s++) {
      store.addSample(doc, {{doc + s, s}, {0.5f * s, 2.0f}, {s % 10}});
    }
  }
  // A sample with three empty lists still counts as a sample and must survive the round trip.
  store.addSample(16, {{}, {}, {}});
  store.balancingSamplesForAssociate(5);  // the saved form holds no draws
  std::string bytes = write(store);

  RLHFSampler first;
  read(bytes, first);
  expectSameStores(store, first);
  RLHFSampler second;
  read(bytes, second);
  EXPECT_EQ(drawnDocs(first, 11), drawnDocs(second, 11));

  // Hand-written: a document met again keeps its first list.
  LeWriter w;
  // Document 6 is written twice, with index 1 and then 2, so the document count is 2 while the id
  // set holds one id. The load accepts this, as the set is compared with the distinct documents.
  writeHead(w, 10, 3);
  w.u64(2);
  for (uint32_t index : {1u, 2u}) {
    w.u32(6);
    w.u64(1);
    writeSample(w, index, 1.0f, 0);
  }
  w.u64(1);
  w.u32(6);
  RLHFSampler twice;
  read(w.bytes(), twice);
  ASSERT_EQ(twice.samples().at(6).size(), 1u);
  EXPECT_EQ(twice.samples().at(6)[0].indices, std::vector<uint32_t>{1});
}

TEST(RLHFSamplerBytes, OlderFormRefusesDamageWithoutChangingTheStore) {
  auto store = makeStore(10, 2);
  store.addSample(3, {{1, 2}, {1.0f, 2.0f}, {4}});
  store.addSample(3, {{5}, {1.0f}, {5}});
  store.addSample(9, {{7}, {0.5f}, {6}});
  std::string bytes = write(store);

  // Its caps and its document differ from those in the bytes, so a load that assigns fields before
  // it has read everything would show up in unchanged().
  auto target = makeStore(1, 1);
  target.addSample(2, {{1}, {1.0f}, {1}});
  auto unchanged = [&] {
    return target.maxDocs() == 1 && target.numDocuments() == 1 &&
           target.samples().at(2)[0].indices == std::vector<uint32_t>{1};
  };
  expectEveryTruncationThrows(bytes, target, unchanged);

  FormWriter form = [](uint64_t per_doc, std::vector<uint64_t> samples_each,
                       std::vector<uint32_t> ids) {
    LeWriter w;
    writeHead(w, 10, per_doc);
    w.u64(samples_each.size());
    for (size_t d = 0; d < samples_each.size(); d++) {
      // Documents are numbered from 1, which the messages in expectDamageRefused rely on when they
      // name document 2.
      w.u32(static_cast<uint32_t>(d + 1));
      w.u64(samples_each[d]);
      for (uint64_t s = 0; s < samples_each[d]; s++) writeSample(w, 1, 1, 1);
    }
    w.u64(ids.size());
    for (uint32_t id : ids) w.u32(id);
    return w.bytes();
  };
  expectDamageRefused(form, target);
  EXPECT_TRUE(unchanged());

  // Document, sample and index counts far beyond the bytes that follow are
  // refused before allocating.
  const size_t head = 4 * (8 + 3) + 4 * 8;
  // The head takes 4 * (8 + 3) + 4 * 8 = 76 bytes: four names with an 8-byte length, then four
  // numbers. The document count is at 76, the sample count at 88, after that count and a 4-byte
  // id, and the index count at 96.
  for (size_t at : {head, head + 8 + 4, head + 8 + 4 + 8}) {
    std::string hostile = form(2, {1}, {1});
    for (size_t i = 0; i < 8; i++) hostile[at + i] = '\x7f';
    EXPECT_ANY_THROW(read(hostile, target)) << at;
  }
  EXPECT_TRUE(unchanged());
}

TovelVector sparse(std::vector<uint32_t> ids, std::vector<float> values) {
  return TovelVector::makeSparseVector(ids, values);
}

// For sparse vectors and empty ones; a dense vector stores no ids, so callers check isDense()
// first.
std::vector<uint32_t> idsOf(const TovelVector& v) {
  return {v.active_neurons, v.active_neurons + v.len};
}

std::vector<float> activationsOf(const TovelVector& v) {
  return {v.activations, v.activations + v.len};
}

// doc % 3 + 1 gives 3 samples to documents 2 and 11 and 1 to document 30: seven in all, none above
// the cap of 3. The ids stay below 100 and the labels below 10, so the store can be converted with
// those dimensions.
RLHFSamplerV1 makeV1() {
  RLHFSamplerV1 store(10, 3);
  for (uint32_t doc : {2u, 11u, 30u}) {
    for (uint32_t s = 0; s < doc % 3 + 1; s++) {
      store.addSamples(doc, sparse({doc, s}, {1.0f, 0.25f * s}),
                       sparse({s % 5}, {1.0f}));
    }
  }
  return store;
}

TEST(RLHFSamplerV1Bytes, RoundTripKeepsPairsSetAndCaps) {
  auto store = makeV1();
  // Adds the two shapes makeV1 lacks, a dense input and an empty label, so that the dense flag and
  // a zero length are saved too.
  store.addSamples(40, TovelVector::makeDenseVector({0.5f, 1.5f}),
                   TovelVector());
  std::string bytes = write(store);

  RLHFSamplerV1 loaded;
  read(bytes, loaded);
  EXPECT_EQ(loaded.maxDocs(), 10u);
  EXPECT_EQ(loaded.maxSamplesPerDoc(), 3u);
  EXPECT_EQ(loaded.docIds(), store.docIds());
  ASSERT_EQ(loaded.numDocuments(), store.numDocuments());
  for (const auto& [doc, pairs] : store.samples()) {
    const auto& other = loaded.samples().at(doc);
    ASSERT_EQ(other.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
      for (auto [mine, theirs] :
           {std::make_pair(&pairs[i].first, &other[i].first),
            std::make_pair(&pairs[i].second, &other[i].second)}) {
        EXPECT_EQ(theirs->isDense(), mine->isDense());
        EXPECT_EQ(activationsOf(*theirs), activationsOf(*mine));
        if (!mine->isDense()) {
          EXPECT_EQ(idsOf(*theirs), idsOf(*mine));
        }
      }
    }
  }

  // Both loaded copies start from the seed, so they draw alike.
  RLHFSamplerV1 again;
  read(bytes, again);
  auto a = loaded.balancingSamplesForAssociate(9);
  auto b = again.balancingSamplesForAssociate(9);
  // The store holds 3 + 3 + 1 + 1 = 8 samples, so nine draws must repeat at least one.
  ASSERT_EQ(a.size(), 9u);
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(activationsOf(a[i].first), activationsOf(b[i].first));
  }
}

TEST(RLHFSamplerV1Bytes, RefusesDamageWithoutChangingTheStore) {
  auto store = makeV1();
  std::string bytes = write(store);
  RLHFSamplerV1 target(4, 4);
  target.addSamples(1, sparse({1}, {1.0f}), sparse({1}, {1.0f}));
  auto unchanged = [&] {
    return target.maxDocs() == 4 && target.numDocuments() == 1 &&
           target.samples().count(1) == 1;
  };
  expectEveryTruncationThrows(bytes, target, unchanged);

  auto vector = [](LeWriter& w, uint32_t id) {
    w.u32(1);
    w.u8(1);  // sparse
    w.u8(0);  // no gradients
    w.u32(id);
    w.f32(1.0f);
  };
  FormWriter form = [&](uint64_t per_doc, std::vector<uint64_t> pairs_each,
                        std::vector<uint32_t> ids) {
    LeWriter w;
    w.u64(pairs_each.size());
    for (size_t d = 0; d < pairs_each.size(); d++) {
      w.u32(static_cast<uint32_t>(d + 1));
      w.u64(pairs_each[d]);
      for (uint64_t p = 0; p < pairs_each[d]; p++) {
        vector(w, 3);
        vector(w, 4);
      }
    }
    w.u64(ids.size());
    for (uint32_t id : ids) w.u32(id);
    // Unlike the newer store's form, the caps come last, so a cap of 0 is met after the documents
    // and ids have been read.
    w.u64(10);
    w.u64(per_doc);
    return w.bytes();
  };

  // The hand-written form is the one the store writes.
  RLHFSamplerV1 one(10, 2);
  one.addSamples(1, sparse({3}, {1.0f}), sparse({4}, {1.0f}));
  // This ties the hand-written layout to the real one; without it the damage cases could fail
  // merely because the layout is wrong.
  EXPECT_EQ(write(one), form(2, {1}, {1}));

  expectDamageRefused(form, target);
  EXPECT_TRUE(unchanged());

  // Hostile document, pair and vector lengths.
  for (size_t at : {size_t{0}, size_t{4 + 8}, size_t{4 + 8 + 8}}) {
    std::string hostile = form(2, {1}, {1});
    // The document count is at 0, the pair count at 12 and the first vector's length at 20. That
    // length has 32 bits, so four bytes are overwritten there; eight would also spoil the flags
    // and the id behind it.
    for (size_t i = 0; i < (at == 20 ? 4 : 8); i++) hostile[at + i] = '\x7f';
    EXPECT_ANY_THROW(read(hostile, target)) << at;
  }
  EXPECT_TRUE(unchanged());
}

TEST(RLHFSamplerFromV1, KeepsDocumentsAndSlotOrder) {
  auto v1 = makeV1();
  // An empty vector is not dense, so it converts to a sample with empty lists, where a dense one
  // is refused.
  v1.addSamples(50, TovelVector(), TovelVector());
  auto store = RLHFSampler::fromV1("idx", "val", "lab", "doc", 100, 10, v1);

  EXPECT_EQ(store.indicesColumn(), "idx");
  EXPECT_EQ(store.docIdsColumn(), "doc");
  EXPECT_EQ(store.indicesDim(), 100u);
  EXPECT_EQ(store.labelDim(), 10u);
  EXPECT_EQ(store.maxDocs(), 10u);
  EXPECT_EQ(store.maxSamplesPerDoc(), 3u);
  EXPECT_EQ(store.docIds(), v1.docIds());
  ASSERT_EQ(store.numDocuments(), v1.numDocuments());
  for (const auto& [doc, pairs] : v1.samples()) {
    const auto& list = store.samples().at(doc);
    ASSERT_EQ(list.size(), pairs.size());
    for (size_t i = 0; i < pairs.size(); i++) {
      EXPECT_EQ(list[i].indices, idsOf(pairs[i].first));
      EXPECT_EQ(list[i].values, activationsOf(pairs[i].first));
      // A label keeps its ids and loses its activations, as the newer sample has no field for
      // them.
      EXPECT_EQ(list[i].labels, idsOf(pairs[i].second));
    }
  }
  const auto& empty = store.samples().at(50).at(0);
  EXPECT_TRUE(empty.indices.empty() && empty.values.empty() &&
              empty.labels.empty());
  EXPECT_EQ(store.balancingSamplesForAssociate(8).numRows(), 8u);

  // A converted store saves and loads like any other.
  RLHFSampler loaded;
  read(write(store), loaded);
  expectSameStores(store, loaded);
}

TEST(RLHFSamplerFromV1, RefusesWhatItCannotConvert) {
  auto convert = [](const RLHFSamplerV1& v1) {
    RLHFSampler::fromV1("idx", "val", "lab", "doc", 100, 10, v1);
  };
  auto with = [](TovelVector input, TovelVector label) {
    auto v1 = makeV1();
    // Adds one bad pair to a store that would convert, so a single dense vector is enough to
    // refuse the whole conversion.
    v1.addSamples(60, input, label);
    return v1;
  };
  auto dense = TovelVector::makeDenseVector({1.0f});
  auto dense_input = with(dense, sparse({1}, {1.0f}));
  auto dense_label = with(sparse({1}, {1.0f}), dense);
  expectMessages<std::invalid_argument>({
      {[&] { convert(dense_input); }, "Cannot convert balancing samples."},
      {[&] { convert(dense_label); }, "Cannot convert balancing samples."},
      // Only the byte-form reader's target: no cap to replace within.
      {[&] { convert(RLHFSamplerV1()); },
       "The number of balancing samples per document must be at least 1."},
  });
}

}  // namespace
}  // namespace velmora::automl

/*
 * Keeps featurized rows per document under two caps, one on documents and one on samples per
 * document, and hands them back as column tables. Rows enter through addSamples or from a
 * first-generation store, and leave through a balanced draw or a full dump, both of which build
 * their table in toTable. The sample map and the id set must name the same documents, so the code
 * that fills or empties one does the same to the other. One seeded generator serves both
 * replacement and drawing, so results depend on the order of calls. The store can be saved as a
 * keyed archive or as the older byte form.
 */
#include <velmora/automl/RLHFSampler.h>

#include <velmora/automl/BalancingDraw.h>
#include <velmora/automl/RLHFSamplerV1.h>

#include <algorithm>
#include <cereal/types/string.hpp>
#include <cereal/types/vector.hpp>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velmora::automl {

namespace {

// The doc-id column's dimension is 4294967295 and ids must lie below it, so the largest id the
// store can put in a table is 4294967294.
constexpr size_t kDocIdDim = std::numeric_limits<uint32_t>::max();

// Copies the active ids out of a sparse vector. A dense vector is refused because this store keeps
// explicit index lists.
std::vector<uint32_t> sparseIds(const TovelVector& vector) {
  if (vector.isDense()) {
    throw std::invalid_argument("Cannot convert balancing samples.");
  }
  // An empty vector gives no ids, and its pointer is not used.
  if (vector.len == 0) return {};
  return {vector.active_neurons, vector.active_neurons + vector.len};
}

}  // namespace

RLHFSampler::RLHFSampler(std::string indices_col, std::string values_col,
                         std::string labels_col, std::string doc_ids_col,
                         uint64_t indices_dim, uint64_t label_dim,
                         uint64_t max_docs, uint64_t max_samples_per_doc)
    : _indices_col(std::move(indices_col)),
      _values_col(std::move(values_col)),
      _labels_col(std::move(labels_col)),
      _doc_ids_col(std::move(doc_ids_col)),
      _indices_dim(indices_dim),
      _label_dim(label_dim),
      _max_docs(max_docs),
      _max_samples_per_doc(max_samples_per_doc),
      _rng(kSeed) {
  // addSample overwrites a slot once a list is full; with a cap of 0 there would be no slot to
  // pick.
  refuseZeroCap(_max_samples_per_doc);
}

// The new store's generator starts from kSeed; the position of the old store's generator does not
// carry over.
RLHFSampler RLHFSampler::fromV1(std::string indices_col, std::string values_col,
                                std::string labels_col, std::string doc_ids_col,
                                uint64_t indices_dim, uint64_t label_dim,
                                const RLHFSamplerV1& v1) {
  // Checked before anything is copied, so the id set taken over below matches the documents.
  checkStoreContents(v1.maxSamplesPerDoc(), v1.samples(), v1.docIds());
  RLHFSampler store(std::move(indices_col), std::move(values_col),
                    std::move(labels_col), std::move(doc_ids_col), indices_dim,
                    label_dim, v1.maxDocs(), v1.maxSamplesPerDoc());
  store._doc_ids = v1.docIds();
  store._balancing_samples.reserve(v1.numDocuments());
  for (const auto& [id, pairs] : v1.samples()) {
    auto& list = store._balancing_samples[id];
    list.reserve(pairs.size());
    for (const auto& [input, label] : pairs) {
      std::vector<uint32_t> indices = sparseIds(input);
      std::vector<uint32_t> labels = sparseIds(label);
      // A sparse vector has one activation per active id, so the id count also bounds the values.
      // For the label only the ids are kept, its activations are dropped.
      std::vector<float> values(input.activations,
                                input.activations + indices.size());
      list.push_back(
          {std::move(indices), std::move(values), std::move(labels)});
    }
  }
  return store;
}

void RLHFSampler::addSamples(const data::ColumnMap& table) {
  auto doc_ids = table.getArrayColumn<uint32_t>(_doc_ids_col);
  auto indices = table.getArrayColumn<uint32_t>(_indices_col);
  auto values = table.getArrayColumn<float>(_values_col);
  auto labels = table.getArrayColumn<uint32_t>(_labels_col);

  for (size_t r = 0; r < table.numRows(); r++) {
    auto index_row = indices->row(r);
    auto value_row = values->row(r);
    auto label_row = labels->row(r);
    BalancingSample sample{{index_row.begin(), index_row.end()},
                           {value_row.begin(), value_row.end()},
                           {label_row.begin(), label_row.end()}};
    // Goes through addSample, so both caps apply row by row: a table with many rows of one
    // document can overwrite samples it added itself.
    addSample(doc_ids->row(r).at(0), std::move(sample));
  }
}

// A full store turns away new documents but still takes samples for those it holds. With max_docs
// 2 and documents 5 and 9 stored, a sample for 7 is dropped while one for 5 is added or replaces
// an older one.
void RLHFSampler::addSample(uint32_t doc_id, BalancingSample sample) {
  if (_balancing_samples.size() >= _max_docs &&
      !_balancing_samples.count(doc_id)) {
    return;
  }
  // The subscript creates the entry of a new document, which is why the document cap is tested
  // first. With a cap of at least 1 the new list gets its first sample right away, so no empty
  // list stays behind.
  auto& list = _balancing_samples[doc_id];
  if (list.size() < _max_samples_per_doc) {
    list.push_back(std::move(sample));
    _doc_ids.insert(doc_id);
    return;
  }
  // The list holds exactly the cap here, so a number drawn below the cap is a valid slot. With a
  // cap of 3, one of slots 0 to 2 is overwritten and the size stays 3. The id is already in the
  // set from the document's first sample.
  list[drawBelow(_rng, _max_samples_per_doc)] = std::move(sample);
}

// Collects pointers into the store and copies the samples only in toTable, so the store must not
// change in between. The draw advances the generator, hence the method is not const.
data::ColumnMap RLHFSampler::balancingSamplesForAssociate(uint64_t n) {
  std::vector<TaggedSample> chosen;
  chosen.reserve(n);
  drawBalanced(_rng, _balancing_samples, _doc_ids, n,
               [&](uint32_t id, const BalancingSample& sample) {
                 chosen.emplace_back(id, &sample);
               });
  return toTable(chosen);
}

// Every stored sample once, without touching the generator. Documents come in the hash map's
// order, which is unspecified; within a document samples keep slot order.
data::ColumnMap RLHFSampler::balancingSamples() const {
  std::vector<TaggedSample> all;
  all.reserve(totalBalancingSamples());
  for (const auto& [id, list] : _balancing_samples) {
    for (const auto& sample : list) all.emplace_back(id, &sample);
  }
  return toTable(all);
}

// Both containers are emptied together, since an id set unlike the documents is refused when the
// byte form is read. Caps, column names and the generator's position stay.
void RLHFSampler::clear() {
  _balancing_samples.clear();
  _doc_ids.clear();
}

uint64_t RLHFSampler::totalBalancingSamples() const {
  uint64_t total = 0;
  for (const auto& [id, list] : _balancing_samples) total += list.size();
  return total;
}

// Builds four columns in parallel: row r of each comes from samples[r]. The samples are copied, so
// the table stays valid when the store changes later.
data::ColumnMap RLHFSampler::toTable(
    const std::vector<TaggedSample>& samples) const {
  std::vector<std::vector<uint32_t>> indices;
  std::vector<std::vector<float>> values;
  std::vector<std::vector<uint32_t>> labels;
  std::vector<uint32_t> ids;
  indices.reserve(samples.size());
  values.reserve(samples.size());
  labels.reserve(samples.size());
  ids.reserve(samples.size());
  for (const auto& [id, sample] : samples) {
    indices.push_back(sample->indices);
    values.push_back(sample->values);
    labels.push_back(sample->labels);
    ids.push_back(id);
  }
  // The index, label and id columns carry a dimension that their entries must stay below;
  // fromArchive checks saved data against the same three limits.
  return data::ColumnMap(data::ColumnMap::Columns{
      {_indices_col,
       data::ArrayColumn<uint32_t>::make(std::move(indices), _indices_dim)},
      {_values_col, data::ArrayColumn<float>::make(std::move(values))},
      {_labels_col,
       data::ArrayColumn<uint32_t>::make(std::move(labels), _label_dim)},
      {_doc_ids_col,
       data::ValueColumn<uint32_t>::make(std::move(ids), kDocIdDim)},
  });
}

// The id set is not written, as fromArchive rebuilds it from the documents. The generator is not
// written either, so a restored store draws from the seed again.
ar::ConstArchivePtr RLHFSampler::toArchive() const {
  auto map = ar::Map::make();
  map->set("indices_col", ar::Value<std::string>::make(_indices_col));
  map->set("values_col", ar::Value<std::string>::make(_values_col));
  map->set("labels_col", ar::Value<std::string>::make(_labels_col));
  map->set("doc_ids_col", ar::Value<std::string>::make(_doc_ids_col));
  map->set("indices_dim", ar::Value<uint64_t>::make(_indices_dim));
  map->set("label_dim", ar::Value<uint64_t>::make(_label_dim));
  map->set("max_docs", ar::Value<uint64_t>::make(_max_docs));
  map->set("max_samples_per_doc",
           ar::Value<uint64_t>::make(_max_samples_per_doc));

  auto documents = ar::List::make();
  // Each document is stored as three parallel lists, where position i in all three belongs to
  // sample i.
  for (const auto& [id, list] : _balancing_samples) {
    std::vector<std::vector<uint32_t>> indices;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint32_t>> labels;
    for (const auto& sample : list) {
      indices.push_back(sample.indices);
      values.push_back(sample.values);
      labels.push_back(sample.labels);
    }
    auto document = ar::Map::make();
    document->set("doc_id", ar::Value<uint64_t>::make(id));
    document->set("indices", ar::Value<decltype(indices)>::make(indices));
    document->set("values", ar::Value<decltype(values)>::make(values));
    document->set("labels", ar::Value<decltype(labels)>::make(labels));
    documents->append(document);
  }
  map->set("balancing_samples", documents);
  return map;
}

RLHFSampler RLHFSampler::fromArchive(const ar::Archive& archive) {
  RLHFSampler store(archive.getAs<std::string>("indices_col"),
                    archive.getAs<std::string>("values_col"),
                    archive.getAs<std::string>("labels_col"),
                    archive.getAs<std::string>("doc_ids_col"),
                    archive.getAs<uint64_t>("indices_dim"),
                    archive.getAs<uint64_t>("label_dim"),
                    archive.getAs<uint64_t>("max_docs"),
                    archive.getAs<uint64_t>("max_samples_per_doc"));

  // Saved data that a later draw could not turn into a table is refused
  // here, where the damage is, rather than at the draw.
  auto below = [](const std::vector<uint32_t>& row, uint64_t dim) {
    // The bound is strict: with a dimension of 100, id 99 passes and 100 does not. An empty row
    // passes.
    return std::all_of(row.begin(), row.end(),
                       [dim](uint32_t x) { return x < dim; });
  };
  for (const auto& element : archive.get("balancing_samples")->list()) {
    uint32_t id = static_cast<uint32_t>(element->getAs<uint64_t>("doc_id"));
    const auto& indices =
        element->getAs<std::vector<std::vector<uint32_t>>>("indices");
    const auto& values =
        element->getAs<std::vector<std::vector<float>>>("values");
    const auto& labels =
        element->getAs<std::vector<std::vector<uint32_t>>>("labels");
    // A document without samples would give a draw nothing to take, and an id equal to kDocIdDim
    // does not fit the doc-id column.
    if (indices.empty() || id == kDocIdDim) {
      throw std::invalid_argument(
          "Invalid balancing samples: document " + std::to_string(id) +
          " holds no sample or has an id out of range.");
    }
    std::vector<BalancingSample> list;
    list.reserve(indices.size());
    for (size_t i = 0; i < indices.size(); i++) {
      // The index list sets the number of samples; at() throws if the values or labels have fewer
      // rows.
      BalancingSample sample{indices[i], values.at(i), labels.at(i)};
      if (!below(sample.indices, store._indices_dim) ||
          !below(sample.labels, store._label_dim)) {
        throw std::invalid_argument(
            "Invalid balancing samples: a sample of document " +
            std::to_string(id) + " exceeds the store's dimensions.");
      }
      list.push_back(std::move(sample));
    }
    // Documents go into a local store, so an exception at a later one leaves the caller without a
    // half-filled result.
    store._balancing_samples[id] = std::move(list);
    store._doc_ids.insert(id);
  }
  return store;
}

// One body both writes and reads, so the field order is the same in both directions. Changing the
// order or a type breaks reading of bytes already saved.
template <class Archive>
void RLHFSampler::serialize(Archive& archive) {
  // Reading goes into a fresh store, taken only once it is whole and sound.
  RLHFSampler loaded;
  // When writing, the reference is this store itself and the fresh one goes unused; when reading,
  // it is the fresh one.
  RLHFSampler& store = ar::kIsInputArchive<Archive> ? loaded : *this;
  archive(store._indices_col, store._values_col, store._labels_col,
          store._doc_ids_col, store._indices_dim, store._label_dim,
          store._max_docs, store._max_samples_per_doc);
  // A sample takes at least its three counts.
  serializeDocuments(archive, store._balancing_samples, 3 * sizeof(uint64_t),
                     [&](BalancingSample& sample) {
                       archive(sample.indices, sample.values, sample.labels);
                     });
  serializeDocIds(archive, store._doc_ids);
  if constexpr (ar::kIsInputArchive<Archive>) {
    checkStoreContents(loaded._max_samples_per_doc, loaded._balancing_samples,
                       loaded._doc_ids);
    *this = std::move(loaded);
  }
}

// The template's body is visible only in this source file, so the two archive types other code
// links against are instantiated here.
template void RLHFSampler::serialize(ar::BinaryOutputArchive&);
template void RLHFSampler::serialize(ar::BinaryInputArchive&);

}  // namespace velmora::automl

/*
 * Keeps copies of training rows grouped by id and later draws a batch of them with the same column
 * names. Rows enter through add, which checks the batch's dimensions and hands each row that has
 * an id to addSample; they leave through sampleAssociateSamples, which spreads the requested count
 * over the ids. The map of samples and the set of ids must hold the same keys, since the draw
 * counts with one and walks the other. Drawing and replacing both advance the one random
 * generator, so the order of calls affects the results.
 */
#include "MachMemory.h"

#include <limits>
#include <stdexcept>

namespace velmora::data {

namespace {

size_t checkedMaxSamplesPerId(size_t max_samples_per_id) {
  // A full id replaces one of its samples at random; with no slot there is
  // nothing to replace.
  if (max_samples_per_id == 0) {
    throw std::invalid_argument("max_samples_per_id must be at least 1.");
  }
  return max_samples_per_id;
}

// A row reference only views the column, so the values are copied out for a sample that has to
// outlive its batch.
template <typename T>
std::vector<T> copyRow(const ArrayColumnBase<T>& column, size_t row) {
  RowReference<T> ref = column.row(row);
  return std::vector<T>(ref.begin(), ref.end());
}

}  // namespace

MachMemory::MachMemory(std::string input_indices_column,
                       std::string input_values_column, std::string id_column,
                       std::string mach_buckets_column, size_t max_ids,
                       size_t max_samples_per_id)
    : _inputIndicesColumn(std::move(input_indices_column)),
      _inputValuesColumn(std::move(input_values_column)),
      _idColumn(std::move(id_column)),
      _machBucketsColumn(std::move(mach_buckets_column)),
      _maxIds(max_ids),
      _maxSamplesPerId(checkedMaxSamplesPerId(max_samples_per_id)) {}

// A dimension is compared only once one is known: the first batch that has one sets it. After that
// a batch without a dimension is refused too, because an empty optional differs from a set one.
void MachMemory::add(const ColumnMap& columns) {
  auto ids = columns.getArrayColumn<uint32_t>(_idColumn);
  auto indices = columns.getArrayColumn<uint32_t>(_inputIndicesColumn);
  auto values = columns.getArrayColumn<float>(_inputValuesColumn);
  auto buckets = columns.getArrayColumn<uint32_t>(_machBucketsColumn);

  // Both dims are checked before either is taken over, so a refused batch
  // changes nothing.
  if (_inputIndicesDim && _inputIndicesDim != indices->dim()) {
    throw std::invalid_argument(
        "Input indices dimension is inconsistent with RLHF samples.");
  }
  if (_numMachBuckets && _numMachBuckets != buckets->dim()) {
    throw std::invalid_argument(
        "Number of mach buckets is inconsistent with RLHF samples.");
  }
  _inputIndicesDim = indices->dim();
  _numMachBuckets = buckets->dim();

  for (size_t i = 0; i < columns.numRows(); i++) {
    RowReference<uint32_t> id_row = ids->row(i);
    // A row without an id has no key to be stored under and is skipped. Of several ids only the
    // first counts: a row with ids 7 and 9 is stored under 7.
    if (id_row.size() == 0) {
      continue;
    }
    addSample(*id_row.begin(),
              MachMemorySample{copyRow(*indices, i), copyRow(*values, i),
                               copyRow(*buckets, i)});
  }
}

void MachMemory::addSample(uint32_t id, MachMemorySample sample) {
  if (_samples.size() >= _maxIds) {
    return;
  }
  // This creates an empty entry for a new id. As the limit per id is at least 1, the push below
  // fills it at once, so no id is left without samples and both containers get the key together.
  auto& stored = _samples[id];
  if (stored.size() < _maxSamplesPerId) {
    stored.push_back(std::move(sample));
    _ids.insert(id);
    return;
  }
  // Both bounds of the draw are inclusive, hence the minus 1. With 3 slots, each stored sample is
  // the one replaced with chance 1/3, and the arriving sample is always kept.
  uint32_t slot =
      uniformInt(_generator, 0, static_cast<uint32_t>(_maxSamplesPerId - 1));
  stored[slot] = std::move(sample);
}

std::string MachMemory::noBalancingSamples() {
  // Introducing documents gives them buckets and no samples.
  return "upvote and associate mix in n_balancing_samples rows of the "
         "documents the model was trained or cold-started on, and it holds "
         "none: documents that were only introduced have none. Train or "
         "cold-start the model first, or give n_balancing_samples=0.";
}

// Gives every id n / ids rows and hands the remainder to distinct random ids, one row each. For n
// = 10 and 4 ids, each gets 2 rows and two of them a third; for n = 3 and 5 ids, three ids get one
// row and two get none.
std::optional<ColumnMap> MachMemory::sampleAssociateSamples(size_t n) {
  if (n == 0) {
    return std::nullopt;
  }
  if (_ids.empty()) {
    throw std::runtime_error(noBalancingSamples());
  }

  // The refusal of an empty memory above also keeps these two divisions from dividing by zero.
  size_t per_id = n / _ids.size();
  size_t needed = n % _ids.size();

  // Selection sampling: each id is chosen with probability needed/remaining.
  std::unordered_set<uint32_t> extra;
  size_t remaining = _ids.size();
  for (uint32_t id : _ids) {
    if (needed == 0) {
      break;
    }
    // Lowered before the draw because the upper bound is inclusive. With 3 ids and 2 needed, the
    // first draw is from 0 to 2 and succeeds with chance 2/3; if it fails, the next is from 0 to 1
    // and must succeed, so exactly the needed number is chosen.
    remaining--;
    if (uniformInt(_generator, 0, static_cast<uint32_t>(remaining)) < needed) {
      extra.insert(id);
      needed--;
    }
  }

  std::vector<std::vector<uint32_t>> indices;
  std::vector<std::vector<float>> values;
  std::vector<uint32_t> ids;
  std::vector<std::vector<uint32_t>> buckets;
  indices.reserve(n);
  values.reserve(n);
  ids.reserve(n);
  buckets.reserve(n);

  // The rows come out grouped by id in the map's iteration order, not shuffled. Samples are drawn
  // with replacement, so an id with a single sample repeats it when it owes several rows.
  for (const auto& [id, samples] : _samples) {
    size_t rows = per_id + extra.count(id);
    for (size_t row = 0; row < rows; row++) {
      uint32_t pick = 0;
      if (samples.size() > 1) {
        pick = uniformInt(_generator, 0,
                          static_cast<uint32_t>(samples.size() - 1));
      }
      const MachMemorySample& sample = samples[pick];
      indices.push_back(sample.input_indices);
      values.push_back(sample.input_values);
      ids.push_back(id);
      buckets.push_back(sample.mach_buckets);
    }
  }

  ColumnMap::Columns columns;
  columns[_inputIndicesColumn] =
      ArrayColumn<uint32_t>::make(std::move(indices), _inputIndicesDim);
  columns[_inputValuesColumn] = ArrayColumn<float>::make(std::move(values));
  // Each drawn row carries just the id it was stored under, so this is a column of single values,
  // even if the original row listed more ids.
  columns[_idColumn] = ValueColumn<uint32_t>::make(
      std::move(ids), std::numeric_limits<uint32_t>::max());
  columns[_machBucketsColumn] =
      ArrayColumn<uint32_t>::make(std::move(buckets), _numMachBuckets);
  return ColumnMap(std::move(columns));
}

// The generator's state is not written: a restored memory starts again from kSeed.
ar::ConstArchivePtr MachMemory::toArchive() const {
  auto map = ar::Map::make();
  map->set("input_indices_column", ar::value(_inputIndicesColumn));
  map->set("input_values_column", ar::value(_inputValuesColumn));
  map->set("id_column", ar::value(_idColumn));
  map->set("mach_buckets_column", ar::value(_machBucketsColumn));
  // An unknown dimension is left out rather than written as 0; the archive constructor reads it
  // back as an empty optional.
  if (_inputIndicesDim) {
    map->set("input_indices_dim",
             ar::value<uint64_t>(static_cast<uint64_t>(*_inputIndicesDim)));
  }
  if (_numMachBuckets) {
    map->set("num_mach_buckets",
             ar::value<uint64_t>(static_cast<uint64_t>(*_numMachBuckets)));
  }
  map->set("max_ids", ar::value<uint64_t>(_maxIds));
  map->set("max_samples_per_id", ar::value<uint64_t>(_maxSamplesPerId));

  auto elements = ar::List::make();
  for (const auto& [id, samples] : _samples) {
    std::vector<std::vector<uint32_t>> indices;
    std::vector<std::vector<float>> values;
    std::vector<std::vector<uint32_t>> buckets;
    // The three lists run in parallel: entry j of each belongs to sample j, which is how the
    // constructor puts the samples together again.
    for (const auto& sample : samples) {
      indices.push_back(sample.input_indices);
      values.push_back(sample.input_values);
      buckets.push_back(sample.mach_buckets);
    }
    auto element = ar::Map::make();
    element->set("id", ar::value<uint64_t>(id));
    element->set("input_indices", ar::value(std::move(indices)));
    element->set("input_values", ar::value(std::move(values)));
    element->set("mach_buckets", ar::value(std::move(buckets)));
    elements->append(element);
  }
  map->set("balancing_samples", elements);
  return map;
}

MachMemory::MachMemory(const ar::Archive& archive)
    : _inputIndicesColumn(archive.getAs<std::string>("input_indices_column")),
      _inputValuesColumn(archive.getAs<std::string>("input_values_column")),
      _idColumn(archive.getAs<std::string>("id_column")),
      _machBucketsColumn(archive.getAs<std::string>("mach_buckets_column")),
      _inputIndicesDim(archive.getOpt<uint64_t>("input_indices_dim")),
      _numMachBuckets(archive.getOpt<uint64_t>("num_mach_buckets")),
      _maxIds(archive.getAs<uint64_t>("max_ids")),
      _maxSamplesPerId(checkedMaxSamplesPerId(
          archive.getAs<uint64_t>("max_samples_per_id"))) {
  for (const auto& element : archive.get("balancing_samples")->list()) {
    uint64_t id = element->getAs<uint64_t>("id");
    // Checked before the cast below, which would otherwise wrap: 4294967296 would become id 0.
    if (id > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("Balancing sample id " + std::to_string(id) +
                                  " does not fit in 32 bits.");
    }
    const auto& indices =
        element->getAs<std::vector<std::vector<uint32_t>>>("input_indices");
    const auto& values =
        element->getAs<std::vector<std::vector<float>>>("input_values");
    const auto& buckets =
        element->getAs<std::vector<std::vector<uint32_t>>>("mach_buckets");
    // An id without samples could never be drawn from.
    if (indices.empty()) {
      throw std::invalid_argument("Balancing samples of id " +
                                  std::to_string(id) + " are empty.");
    }
    std::vector<MachMemorySample> samples;
    samples.reserve(indices.size());
    for (size_t j = 0; j < indices.size(); j++) {
      // Going by the length of the indices, at() throws if either of the other lists is shorter,
      // instead of reading past its end.
      samples.push_back({indices[j], values.at(j), buckets.at(j)});
    }
    _samples[static_cast<uint32_t>(id)] = std::move(samples);
    _ids.insert(static_cast<uint32_t>(id));
  }
}

}  // namespace velmora::data

// Feedback: a few labelled rows, mixed with rows the MACH memory kept from
// training, trained for a few epochs batch by batch.

#include <velmora/mach/MachRetriever.h>

#include <velmora/automl/ovex/MachModelOps.h>
#include <velmora/data/Column.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/utils/NamedBadAlloc.h>
#include <velmora/utils/ParameterCheck.h>
#include <velmora/utils/Random.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::mach {

namespace {

constexpr uint64_t kBytesPerRepeatedRow =
    sizeof(size_t) + sizeof(std::vector<uint32_t>);

// Without it no batch is made and the call would report success.
void checkBatchSize(uint64_t batch_size) {
  if (batch_size == 0) {
    throw std::invalid_argument("The batch size must be at least 1.");
  }
}

// The rows kept from training carry their ids with dimension 2^32 - 1; the
// feedback's ids must have the same to be joined to them, and the message
// says which dimension that is.
void checkIdDimension(const data::ColumnMap& feedback,
                      const data::ColumnMap& kept, const std::string& id_column) {
  auto expected = kept.getColumn(id_column)->dim();
  auto found = feedback.getColumn(id_column)->dim();
  if (found == expected) {
    return;
  }
  auto text = [](std::optional<size_t> dim) {
    return dim ? "dim=" + std::to_string(*dim) : std::string("no dim");
  };
  throw std::invalid_argument(
      "Cannot concatenate column '" + id_column +
      "'. The dimensions don't match between column maps. Column '" +
      id_column + "' must have " + text(expected) +
      ", the dimension of the rows kept from training, but has " +
      text(found) + ".");
}

}  // namespace

data::ColumnMap repeatRows(const data::ColumnMap& table, uint32_t n) {
  std::vector<size_t> rows;
  rows.reserve(table.numRows() * n);
  for (size_t i = 0; i < table.numRows(); i++) {
    rows.insert(rows.end(), n, i);
  }
  return table.permute(rows);
}

void MachRetriever::upvote(data::ColumnMap& upvotes, uint32_t n_upvote_samples,
                           uint32_t n_balancing_samples, float learning_rate,
                           uint32_t epochs, uint64_t batch_size) {
  checkLearningRate(learning_rate);
  checkBatchSize(batch_size);
  refuseRowsWithoutIds(upvotes, /* from= */ nullptr);
  auto pipeline = data::Pipeline::make({_text_transform, _id_to_buckets});
  upvotes = pipeline->apply(std::move(upvotes), *_state);
  auto sizes = [&] {
    return automl::ovex::mach::upvoteSizes(n_upvote_samples,
                                           n_balancing_samples);
  };
  // Each repeated row takes at least its index and one array's header.
  checkFitsInMemory(static_cast<uint64_t>(upvotes.numRows()) * n_upvote_samples,
                    kBytesPerRepeatedRow, sizes);
  data::ColumnMap samples = upvotes;
  withMemoryFor(sizes, [&] {
    teach(samples, n_upvote_samples,
          static_cast<uint64_t>(n_balancing_samples) * upvotes.numRows(),
          epochs, batch_size, learning_rate);
  });
}

void MachRetriever::associate(data::ColumnMap& sources,
                              const data::ColumnMap& targets,
                              uint32_t n_buckets,
                              uint32_t n_association_samples,
                              uint32_t n_balancing_samples, uint32_t epochs,
                              bool force_non_empty, float learning_rate,
                              uint64_t batch_size) {
  checkLearningRate(learning_rate);
  checkBatchSize(batch_size);
  // Row i of the sources is taught the buckets of row i of the targets.
  if (sources.numRows() != targets.numRows()) {
    throw std::invalid_argument(
        "associate needs as many sources as targets, got " +
        std::to_string(sources.numRows()) + " sources and " +
        std::to_string(targets.numRows()) + " targets.");
  }
  const uint32_t buckets = index()->outputRange();
  // The smaller: with every bucket predicted, each filled bucket would count
  // as the target's, and the rows would teach buckets unrelated to it.
  const uint32_t k = std::min(buckets, n_buckets);
  auto target_buckets = predictBuckets(targets, /* sparse_inference= */ false,
                                       k, force_non_empty);
  auto texts = sources.getValueColumn<std::string>(_text_column);

  auto sizes = [&] {
    return automl::ovex::mach::associateSizes(
        n_buckets, n_association_samples, n_balancing_samples);
  };
  // Each row made holds a text and a bucket list at least.
  checkFitsInMemory(
      static_cast<uint64_t>(target_buckets.size()) * n_association_samples,
      sizeof(std::string) + sizeof(std::vector<uint32_t>), sizes);
  withMemoryFor(sizes, [&] {
    Mt19937 generator(randomEngineDraw());
    std::vector<std::string> rows_text;
    std::vector<std::vector<uint32_t>> rows_buckets;
    for (size_t i = 0; i < target_buckets.size(); i++) {
      for (uint32_t s = 0; s < n_association_samples; s++) {
        rows_buckets.push_back(automl::ovex::mach::sampleBuckets(
            target_buckets[i], n_buckets, generator));
        rows_text.push_back(texts->value(i));
      }
    }

    const size_t rows = rows_text.size();
    data::ColumnMap table({{_text_column, data::ValueColumn<std::string>::make(
                                              std::move(rows_text))}});
    sources = _text_transform->applyStateless(table);
    sources.setColumn(kBuckets, data::ArrayColumn<uint32_t>::make(
                                    std::move(rows_buckets), buckets));
    sources.setColumn(_id_column, data::ValueColumn<uint32_t>::make(
                                      std::vector<uint32_t>(rows, 0),
                                      std::numeric_limits<uint32_t>::max()));
    data::ColumnMap samples = sources;
    teach(samples, 1,
          static_cast<uint64_t>(n_balancing_samples) * target_buckets.size(),
          epochs, batch_size, learning_rate);
  });
}

void MachRetriever::teach(data::ColumnMap& samples, uint32_t repeats,
                          uint64_t n_balancing, uint32_t epochs,
                          uint64_t batch_size, float learning_rate) {
  auto balancing = memory()->sampleAssociateSamples(n_balancing);
  samples = repeatRows(samples, repeats).selectColumns(_all_tovel_columns);
  if (balancing) {
    auto kept = balancing->selectColumns(_all_tovel_columns);
    checkIdDimension(samples, kept, _id_column);
    samples = samples.concat(kept);
  }
  samples.shuffle(randomEngineDraw());

  auto [inputs, labels] = data::toInputLabelBatches(
      samples, _tovel_input_columns, _tovel_label_columns, batch_size);
  for (uint32_t epoch = 0; epoch < epochs; epoch++) {
    for (size_t b = 0; b < inputs.size(); b++) {
      _model->trainOnBatch(inputs[b], labels[b]);
      _model->updateParameters(learning_rate);
    }
  }
}

}  // namespace velmora::mach

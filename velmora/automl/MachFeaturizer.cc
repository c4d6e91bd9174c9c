/*
 * Featurizes rows for a model whose labels are hashes that a MACH index assigns to document ids.
 * The label column can be read three ways: as ids mapped to hashes for training, as bare ids for
 * inserting and introducing documents, and as hashes given directly. The index lives in the shared
 * state, so ids inserted through insertNewDocIds are there for later label transforms run with
 * that state. Label tensors come as a pair, hashes then document ids, and paths that have no ids
 * fill the second with placeholders.
 */
#include <velmora/automl/MachFeaturizer.h>

#include <velmora/automl/FeaturizerSavedForms.h>
#include <velmora/automl/ReservedColumns.h>
#include <velmora/automl/TransformationRoad.h>
#include <velmora/core/Model.h>
#include <velmora/data/CsvIterator.h>
#include <velmora/data/transformations/MachLabel.h>
#include <velmora/data/transformations/Pipeline.h>
#include <velmora/data/transformations/StringCast.h>
#include <velmora/utils/FileHelpers.h>
#include <velmora/utils/Random.h>

#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>

#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace velmora::automl {

namespace {

constexpr size_t kDocIdDim = std::numeric_limits<uint32_t>::max();
const char* const kNoIndex = "Transformation state does not contain MachIndex.";

// With a delimiter a cell may hold several ids, so with ':' the cell "3:7" becomes the row {3, 7};
// without one the cell is a single id. Both forms write kMachDocIds, and readers fetch either
// through getArrayColumn.
data::TransformationPtr docIdCast(const std::string& label_column,
                                  std::optional<char> label_delimiter) {
  if (label_delimiter) {
    return std::make_shared<data::CastToArray<uint32_t>>(
        label_column, kMachDocIds, *label_delimiter, kDocIdDim);
  }
  return std::make_shared<data::CastToValue<uint32_t>>(label_column,
                                                       kMachDocIds, kDocIdDim);
}

// The cast must run first, since MachLabel reads the kMachDocIds column it writes. That column
// stays in the table afterwards and becomes the second label tensor.
data::TransformationPtr machLabelPipeline(const std::string& label_column,
                                          std::optional<char> label_delimiter) {
  return data::Pipeline::make(
      {docIdCast(label_column, label_delimiter),
       std::make_shared<data::MachLabel>(kMachDocIds, kMachLabels)});
}

// The order is relied on elsewhere: checkAgreement takes the front entry to be the hashes. The
// chosen fill applies to the hashes only; document ids are filled with ones whatever the caller
// asks.
data::OutputColumnsList machLabelColumns(data::ValueFillType fill) {
  return {data::OutputColumns(kMachLabels, fill),
          data::OutputColumns(kMachDocIds, data::ValueFillType::Ones)};
}

// Reads the label column as space-separated hashes and writes them directly to kMachLabels,
// bypassing the index lookup. The index is needed only for its output range. Both constructors
// that take an index come through here, so a null one makes them throw.
data::TransformationPtr prehashedCast(const std::string& label_column,
                                      const MachFeaturizer::MachIndexPtr& index) {
  if (!index) throw std::invalid_argument(kNoIndex);
  return std::make_shared<data::CastToArray<uint32_t>>(
      label_column, kMachLabels, ' ', index->outputRange());
}

// An empty result means one id per cell, not an error. A label column absent from the types throws
// from at(), and one that is not categorical throws here.
std::optional<char> targetDelimiter(const ColumnDataTypes& types,
                                    const std::string& label_column) {
  auto categorical = asCategorical(types.at(label_column));
  if (!categorical) {
    throw std::invalid_argument("The target column '" + label_column +
                                "' of a MACH model must be categorical.");
  }
  return categorical->delimiter;
}

}  // namespace

MachFeaturizer::MachFeaturizer(ColumnDataTypes data_types,
                               const TemporalRelationships& relationships,
                               const std::string& label_column,
                               MachIndexPtr mach_index,
                               const TabularOptions& options,
                               data::ValueFillType label_fill_type)
    : Featurizer(data_types, relationships, label_column,
                 machLabelPipeline(label_column,
                                   targetDelimiter(data_types, label_column)),
                 machLabelColumns(label_fill_type), options) {
  // The state receives the same index whose output range bounds the pre-hashed labels on the next
  // line, so looked-up and given hashes refer to one range.
  setState(std::make_shared<data::State>(mach_index));
  _prehashed_label_transform = prehashedCast(label_column, mach_index);
  _doc_id_transform =
      docIdCast(label_column, targetDelimiter(data_types, label_column));
}

// Builds the text-only form: the same text transform fills both input slots of the base, and the
// text and label columns are recorded as a TextDatasetConfig, which featurizeHashedSamples depends
// on. text_transform must not be null, because its input column is read here.
MachFeaturizer::MachFeaturizer(std::shared_ptr<data::TextCompat> text_transform,
                               data::OutputColumnsList input_columns,
                               const std::string& label_column,
                               MachIndexPtr mach_index, char delimiter,
                               std::optional<char> label_delimiter,
                               data::ValueFillType label_fill_type)
    : Featurizer(text_transform, text_transform,
                 machLabelPipeline(label_column, label_delimiter),
                 std::move(input_columns), machLabelColumns(label_fill_type),
                 delimiter, std::make_shared<data::State>(mach_index),
                 TextDatasetConfig{text_transform->inputColumn(), label_column,
                                   label_delimiter}),
      _doc_id_transform(docIdCast(label_column, label_delimiter)),
      _prehashed_label_transform(prehashedCast(label_column, mach_index)) {}

// ------------------------------------------------------------ saved forms

MachFeaturizer::MachFeaturizer(const ar::Archive& archive)
    : Featurizer(archive),
      _doc_id_transform(
          data::Transformation::fromArchive(*archive.get("doc_id_transform"))),
      _prehashed_label_transform(data::Transformation::fromArchive(
          *archive.get("prehashed_label_transform"))) {}

MachFeaturizerPtr MachFeaturizer::fromArchive(const ar::Archive& archive) {
  return std::make_shared<MachFeaturizer>(archive);
}

// Extends the base checks to the two label readers held by this class. The base runs first because
// the comparison of the first label tensor below counts on its result.
void MachFeaturizer::checkAgreement(const tovel::Model& model) const {
  Featurizer::checkAgreement(model);
  const auto declared = textDatasetColumns();
  // All three read the target column alone.
  TransformationRoad labels("label_transform", {labelTransform().get()},
                            declared);
  TransformationRoad doc_ids("doc_id_transform", {_doc_id_transform.get()},
                             declared);
  TransformationRoad prehashed("prehashed_label_transform",
                               {_prehashed_label_transform.get()}, declared);
  checkUsesAmong(doc_ids, {&labels});
  checkUsesAmong(prehashed, {&labels});
  // collectDocIds and featurizeForIntroduceDocuments fetch this column right after the transform
  // has run, so a loaded chain that does not write it is refused here and not at first use.
  doc_ids.requireWritten(kMachDocIds);
  checkWritesAlso(doc_ids, labels);
  // Pre-hashed labels take the place of the first label tensor; the base
  // checks matched the label lists' lengths.
  if (!labelColumns().empty()) {
    prehashed.checkTensors({labelColumns().front()},
                           {model.labelDims().front()}, "label");
  }
}

// The two keys must stay equal to those the archive constructor asks for, or saved models no
// longer load.
ar::ConstArchivePtr MachFeaturizer::toArchive() const {
  auto map = toArchiveMap();
  map->set("doc_id_transform", _doc_id_transform->toArchive());
  map->set("prehashed_label_transform",
             _prehashed_label_transform->toArchive());
  return map;
}

void MachFeaturizer::save(ar::BinaryOutputArchive& archive) const {
  Featurizer::save(archive);
  archive(_doc_id_transform, _prehashed_label_transform);
}

// Reads in exactly the order save writes: the base first, then the document id transform, then the
// pre-hashed one. The stream carries no names here, so a change of order on one side must be made
// on the other.
void MachFeaturizer::load(ar::BinaryInputArchive& archive) {
  Featurizer::load(archive);
  archive(_doc_id_transform, _prehashed_label_transform);
  // A null pointer can be serialized and read back without complaint, so both transforms are
  // tested before anything dereferences them.
  requireLoaded(_doc_id_transform && _prehashed_label_transform);
}

void MachFeaturizer::saveStream(std::ostream& output) const {
  saveOwnedStream(*this, output);
}

MachFeaturizerPtr MachFeaturizer::loadStream(std::istream& input) {
  return loadOwnedStream<MachFeaturizer>(input);
}

// ------------------------------------------- document and sample operations

void MachFeaturizer::addPlaceholderDocIds(data::ColumnMap& table) const {
  // One zero per row, so three rows give {0, 0, 0}. The zeros identify no document; they exist
  // because labelColumns() names kMachDocIds and the conversion to tensors needs that column.
  table.setColumn(kMachDocIds,
                  data::ValueColumn<uint32_t>::make(
                      std::vector<uint32_t>(table.numRows(), 0), kDocIdDim));
}

// The cold start step comes first because the input transform works on the rows and text it
// produces; with both column lists empty it is left out and the rows are used as they stand. The
// input transform is a parameter because training passes inputTransform() and balancing passes
// constInputTransform().
data::PipelinePtr MachFeaturizer::coldStartColumnSteps(
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const std::optional<data::VariableLengthConfig>& variable_length,
    const data::TransformationPtr& input_transform) const {
  std::vector<data::TransformationPtr> steps;
  if (!strong_columns.empty() || !weak_columns.empty()) {
    steps.push_back(coldStartTransformation(strong_columns, weak_columns,
                                            variable_length, false));
  }
  steps.push_back(input_transform);
  steps.push_back(labelTransform());
  return data::Pipeline::make(std::move(steps));
}

// Drops raw and intermediate columns, leaving just what the tensors are made from. Tables from
// cold start, balancing and hashed samples thus end up with the same columns.
data::ColumnMap MachFeaturizer::keepOutputColumns(
    const data::ColumnMap& table) const {
  std::vector<std::string> names;
  for (const auto* list : {&inputColumns(), &labelColumns()}) {
    for (const auto& column : *list) {
      names.push_back(column.indices);
      if (column.values) names.push_back(*column.values);
    }
  }
  return table.selectColumns(names);
}

// Reads the source in chunks but inserts only after the last one, so a row that fails to parse
// throws before the index has changed. The set also removes ids repeated across chunks. A source
// without ids never touches the index.
void MachFeaturizer::insertNewDocIds(const dataset::DataSourcePtr& source) {
  source->restart();
  data::CsvIterator iterator(source, delimiter(), kRowsPerLoad);
  auto line_of_row = [&](size_t row) { return iterator.rowLine(row); };
  std::unordered_set<uint32_t> new_ids;
  readNamingSource(source->resourceName(), line_of_row, [&] {
    while (auto chunk = iterator.next()) {
      collectDocIds(*chunk, new_ids);
    }
  });
  if (!new_ids.empty()) {
    // The state throws when it holds no index.
    state()->machIndex()->insertNewEntities(new_ids);
  }
  // Left at its start for the training that follows; a pipe read for its
  // ids alone is not asked for more.
  if (source->canRewind()) {
    source->restart();
  }
}

std::vector<uint32_t> MachFeaturizer::insertNewDocIds(
    const data::ColumnMap& table) {
  std::unordered_set<uint32_t> new_ids;
  collectDocIds(table, new_ids);
  // The state throws when it holds no index.
  const auto& index = state()->machIndex();
  std::vector<uint32_t> inserted;
  // The new ids must be picked out before the insertion, after which the index would contain them
  // all. With 4 already indexed and a table holding 4, 9 and 9, the result is {9}. The order of
  // the result is unspecified, as it follows an unordered set.
  for (uint32_t id : new_ids) {
    if (!index->contains(id)) inserted.push_back(id);
  }
  index->insertNewEntities(new_ids);
  return inserted;
}

// Adds to the set without clearing it, which lets the chunked caller accumulate over a whole
// source. The cast needs no state, so no index is consulted here.
void MachFeaturizer::collectDocIds(const data::ColumnMap& table,
                                   std::unordered_set<uint32_t>& ids) const {
  auto column =
      _doc_id_transform->applyStateless(table).getArrayColumn<uint32_t>(
          kMachDocIds);
  for (size_t i = 0; i < column->numRows(); i++) {
    for (uint32_t id : column->row(i)) ids.insert(id);
  }
}

std::vector<MachFeaturizer::IntroducedBatch>
MachFeaturizer::featurizeForIntroduceDocuments(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns, bool fast_approximation,
    size_t batch_size) {
  // The row limit is the largest size_t, so the source arrives as one table and must fit in
  // memory.
  data::CsvIterator iterator(source, delimiter(),
                            std::numeric_limits<size_t>::max());
  auto table = iterator.nextRequired();
  // Uses the bare id cast in place of the label transform: the ids themselves are wanted, and no
  // hashes are looked up for documents that are only now being introduced.
  auto pipeline = data::Pipeline::make(
      {coldStartTransformation(strong_columns, weak_columns, std::nullopt,
                               fast_approximation),
       inputTransform(), _doc_id_transform});
  auto line_of_row = [&](size_t row) { return iterator.rowLine(row); };
  table = readNamingSource(source->resourceName(), line_of_row, [&] {
    return pipeline->apply(std::move(table), *state());
  });

  auto batches = data::toTensorBatches(table, inputColumns(), batch_size);
  auto ids = table.getArrayColumn<uint32_t>(kMachDocIds);

  std::vector<IntroducedBatch> result;
  // Runs on across batches to pair each with its own ids. With five rows and a batch size of 2,
  // the batches take rows 0-1, 2-3 and 4.
  size_t row = 0;
  for (auto& batch : batches) {
    size_t rows = batch.at(0)->batchSize();
    std::vector<uint32_t> batch_ids;
    batch_ids.reserve(rows);
    for (size_t end = row + rows; row < end; row++) {
      auto row_ids = ids->row(row);
      // A delimited label column can yield several ids for a row, as "3:7" does with ':', and then
      // it would be unclear which document the row introduces.
      if (row_ids.size() != 1) {
        throw std::invalid_argument(
            "Expected only 1 document ID per row in introduceDocuments.");
      }
      batch_ids.push_back(row_ids[0]);
    }
    result.emplace_back(std::move(batch), std::move(batch_ids));
  }
  return result;
}

// The label column holds hashes here, so the pre-hashed cast stands in for the label transform. It
// leaves no document ids, which is why placeholders are added before the label tensors are built.
std::pair<data::TensorList, data::TensorList>
MachFeaturizer::featurizeTrainWithHashesBatch(const MapInputBatch& samples) {
  auto table = inputTransform()->apply(batchTable(samples), *state());
  table = _prehashed_label_transform->apply(std::move(table), *state());
  addPlaceholderDocIds(table);
  return {data::toTensors(table, inputColumns()),
          data::toTensors(table, labelColumns())};
}

// Loads the whole source as one table and returns columns instead of tensors, so the caller can
// still combine or shuffle rows before batching.
data::ColumnMap MachFeaturizer::featurizeColdStartColumns(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const std::optional<data::VariableLengthConfig>& variable_length) {
  data::CsvIterator iterator(source, delimiter(),
                            std::numeric_limits<size_t>::max());
  auto table = iterator.nextRequired();
  auto line_of_row = [&](size_t row) { return iterator.rowLine(row); };
  return readNamingSource(source->resourceName(), line_of_row, [&] {
    return keepOutputColumns(
        coldStartColumnSteps(strong_columns, weak_columns, variable_length,
                             inputTransform())
            ->apply(std::move(table), *state()));
  });
}

// Needs the text dataset config, since that supplies the name of the column the input transform
// reads. The hashes go into kMachLabels as given, with the index's output range as dimension, and
// the label transform is not run.
data::ColumnMap MachFeaturizer::featurizeHashedSamples(
    const std::vector<HashedSample>& samples) {
  if (!textDataset()) {
    throw std::invalid_argument("RLHF is only supported for text datasets.");
  }
  std::vector<std::string> texts;
  std::vector<std::vector<uint32_t>> buckets;
  texts.reserve(samples.size());
  buckets.reserve(samples.size());
  for (const auto& [text, hashes] : samples) {
    texts.push_back(text);
    buckets.push_back(hashes);
  }
  std::vector<std::vector<std::string>> columns;
  // Moved in with push_back because an initializer list would copy every text.
  columns.push_back(std::move(texts));
  auto table = data::ColumnMap::fromStringColumns({textDataset()->text_column},
                                                  std::move(columns));
  table = inputTransform()->apply(std::move(table), *state());
  table.setColumn(kMachLabels,
                  data::ArrayColumn<uint32_t>::make(
                      std::move(buckets), state()->machIndex()->outputRange()));
  addPlaceholderDocIds(table);
  return keepOutputColumns(table);
}

// Both calls use the same table and batch size, so input batch i and label batch i cover the same
// rows.
std::pair<data::TensorBatches, data::TensorBatches>
MachFeaturizer::balancingSamplesToTensors(const data::ColumnMap& samples,
                                          size_t batch_size) const {
  return {data::toTensorBatches(samples, inputColumns(), batch_size),
          data::toTensorBatches(samples, labelColumns(), batch_size)};
}

data::ColumnMap MachFeaturizer::getBalancingSamples(
    const dataset::DataSourcePtr& source,
    const std::vector<std::string>& strong_columns,
    const std::vector<std::string>& weak_columns,
    const std::optional<data::VariableLengthConfig>& variable_length,
    size_t max_samples) {
  // Only the first max_samples rows of the source are read, so the samples come from its beginning
  // and the rest is never loaded.
  data::CsvIterator iterator(source, delimiter(), max_samples);
  auto chunk = iterator.next();
  if (!chunk) throw std::invalid_argument("No data found for training.");
  auto table = std::move(*chunk);
  auto line_of_row = [&](size_t row) { return iterator.rowLine(row); };
  table = readNamingSource(source->resourceName(), line_of_row, [&] {
    return keepOutputColumns(
        coldStartColumnSteps(strong_columns, weak_columns, variable_length,
                             constInputTransform())
            ->apply(std::move(table), *state()));
  });
  // Cold start can turn one row into several, so the table may have outgrown the limit again. With
  // a limit of 100, 100 rows read may become 250, of which 100 are kept. Shuffling before the cut
  // makes those a random choice; otherwise they would all stem from the earliest documents.
  table.shuffle(randomEngineDraw());
  if (table.numRows() > max_samples) {
    table = table.split(max_samples).first;
  }
  return table;
}

}  // namespace velmora::automl

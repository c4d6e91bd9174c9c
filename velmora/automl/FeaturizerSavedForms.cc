#include <velmora/automl/FeaturizerSavedForms.h>

#include <cereal/types/optional.hpp>
#include <cereal/types/string.hpp>

namespace velmora::automl {

void saveOutputColumns(ar::BinaryOutputArchive& archive,
                       const data::OutputColumnsList& columns) {
  uint64_t count = columns.size();
  archive(cereal::make_size_tag(count));
  for (const auto& column : columns) {
    archive(column.indices, column.values,
            static_cast<uint32_t>(column.value_fill_type));
  }
}

data::OutputColumnsList loadOutputColumns(ar::BinaryInputArchive& archive) {
  uint64_t count = 0;
  archive(cereal::make_size_tag(count));
  data::OutputColumnsList columns;
  for (uint64_t i = 0; i < count; i++) {
    std::string indices;
    std::optional<std::string> values;
    uint32_t fill = 0;
    archive(indices, values, fill);
    if (fill > static_cast<uint32_t>(data::ValueFillType::SumToOne)) {
      throw std::invalid_argument("Saved output columns hold an unknown value "
                                  "fill type.");
    }
    data::OutputColumns column(std::move(indices),
                               static_cast<data::ValueFillType>(fill));
    column.values = std::move(values);
    columns.push_back(std::move(column));
  }
  return columns;
}

void setSharedArchiveKeys(ar::Map& map, const data::OutputColumnsList& inputs,
                          const data::OutputColumnsList& labels,
                          char delimiter, const data::State& state) {
  map.set("tovel_input_columns", data::OutputColumns::toArchive(inputs));
  map.set("tovel_label_columns", data::OutputColumns::toArchive(labels));
  map.set("delimiter", ar::value(delimiter));
  map.set("state", state.toArchive());
}

void requireLoaded(bool complete) {
  // Refused here rather than at the first row it would featurize.
  if (!complete) {
    throw std::runtime_error(
        "A saved featurizer holds no transformation or no state.");
  }
}

}  // namespace velmora::automl

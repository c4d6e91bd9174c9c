/*
 * Writes the four archive keys Featurizer and GraphFeaturizer share, which their archive
 * constructors read back by name, and turns an incomplete binary load into an exception.
 */
#include <velmora/automl/FeaturizerSavedForms.h>

namespace velmora::automl {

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
    // Callers fold their pointers into one condition, so the message cannot say which was null.
    throw std::runtime_error(
        "A saved featurizer holds no transformation or no state.");
  }
}

}  // namespace velmora::automl

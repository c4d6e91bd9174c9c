#include "AddMachMemorySamples.h"

namespace velmora::data {

ColumnMap AddMachMemorySamples::apply(ColumnMap columns, State& state) const {
  state.machMemory()->add(columns);
  return columns;
}

// The columns handed over are named by the state's memory, not here.
void AddMachMemorySamples::traceColumns(ColumnTrace& /*trace*/) const {}

ar::ConstArchivePtr AddMachMemorySamples::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value<std::string>(kType));
  return map;
}

}  // namespace velmora::data

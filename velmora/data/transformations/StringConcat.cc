/*
 * Joins the values of several string columns into one new column, row by row. Apply looks the
 * inputs up by name, sizes each result before filling it and sets the joined column under the
 * output name.
 */
#include <velmora/data/transformations/StringConcat.h>

#include <velmora/data/transformations/RowLoop.h>

namespace velmora::data {

StringConcat::StringConcat(const ar::Archive& archive)
    : _inputs(archive.getAs<std::vector<std::string>>("input_columns")),
      _output(archive.getAs<std::string>("output_column")),
      _separator(archive.getAs<std::string>("separator")) {}

ColumnMap StringConcat::apply(ColumnMap columns, State& /*state*/) const {
  // There is nothing to join, so the separator plays no part and no string is copied.
  if (_inputs.size() == 1) {
    // The output name simply refers to the same column.
    columns.setColumn(_output, columns.getValueColumn<std::string>(_inputs[0]));
    return columns;
  }

  std::vector<ValueColumnBasePtr<std::string>> inputs;
  inputs.reserve(_inputs.size());
  for (const auto& name : _inputs) {
    inputs.push_back(columns.getValueColumn<std::string>(name));
  }

  // Taken from the whole map, not from an input, so an empty input list still yields one empty
  // string per row.
  size_t n = columns.numRows();
  std::vector<std::string> joined(n);
  forEachRow(n, [&](size_t i) {
    std::string& out = joined[i];
    // The guard stops size() - 1 from wrapping around at zero. For "a", "bb", "c" and "-" the
    // length is 2 + 4 = 6.
    size_t length =
        inputs.empty() ? 0 : (inputs.size() - 1) * _separator.size();
    for (const auto& input : inputs) {
      length += input->value(i).size();
    }
    out.reserve(length);
    for (size_t c = 0; c < inputs.size(); c++) {
      // Empty values keep their separators: "a", "", "c" gives "a--c".
      if (c > 0) {
        out += _separator;
      }
      out += inputs[c]->value(i);
    }
  });

  columns.setColumn(_output, ValueColumn<std::string>::make(std::move(joined)));
  return columns;
}

void StringConcat::traceColumns(ColumnTrace& trace) const {
  for (const auto& name : _inputs) {
    trace.read(*this, name);
  }
  trace.write(*this, _output, std::nullopt);
}

ar::ConstArchivePtr StringConcat::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::value(std::string("string_concat")));
  map->set("input_columns", ar::value(_inputs));
  map->set("output_column", ar::value(_output));
  map->set("separator", ar::value(_separator));
  return map;
}

}  // namespace velmora::data

/*
 * Fills the Python submodule "types" with the column types a user puts in data_types, each a class
 * whose constructor arguments pybind11 converts and hands to the C++ type. Order matters: the
 * ColumnType base is registered before the classes derived from it, and metadata before
 * categorical, so that the signature of categorical shows its Python name. Instances are held by
 * shared pointers, so Python and C++ can keep the same object alive.
 */
#include <velmora/automl/DataTypes.h>
#include <velmora/automl/python/OVEXBinders.h>
#include <velmora/automl/python/OVEXBindings.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace velmora::python {

namespace {

using namespace automl;  // NOLINT: the column types, one per class below.

const char* const kMetadataDoc = R"(
 A configuration object for processing a metadata file to enrich categorical
 features from the main dataset. To illustrate when this is useful, suppose
 we are building a movie recommendation system. The training file holds:

    user_id,movie_id,timestamp
    A526,B894,2022-01-01
    A936,B894,2022-01-02

 Each user has an age and each movie a genre and a year. Repeating them on
 every row would make the training file large; instead they are kept in a
 metadata file keyed by the id and attached to the categorical column.

 Parameters
 ----------
 filename : str
     The metadata CSV file.
 key_column_name : str
     The metadata column whose values match the values of the categorical
     column. It need not appear in data_types.
 data_types : Dict[str, tovel.types.ColumnType]
     The types of the metadata columns: categorical, numerical, text or
     date.
 delimiter : str, default ','
     The column separator of the metadata file.

 Examples
 --------
 >>> user_meta = tovel.types.metadata(
 ...     filename="user_meta.csv",
 ...     key_column_name="user_id",
 ...     data_types={"age": tovel.types.numerical(range=(0, 100))},
 ... )
 >>> types = {"user_id": tovel.types.categorical(metadata=user_meta)}
)";

const char* const kCategoricalDoc = R"(
Categorical column type. Use this object if a column holds one of a set of
values (ids, names, labels), or several of them separated by a delimiter.

Where the values are whole numbers (an integer target, MACH ids), each is
read from 0 to 4294967295 with a plus sign and a fraction of zeros taken, as
dataframe tools write them ('+1', '5.0'); a minus sign or a fraction ('5.5',
refused as not a whole number) is refused.

Parameters
----------
delimiter : Optional[str], default None
    A single character separating several categories in one cell; None:
    one category per cell.
metadata : Optional[tovel.types.metadata], default None
    A metadata file that enriches the categories.

Examples
--------
>>> tovel.types.categorical(delimiter=";")
)";

// 1e40 is refused because the largest finite 32-bit float is about 3.4e38. 1e-40 lies below the
// smallest normal float, about 1.2e-38, so it survives only as a subnormal, and 3.2e-58 is below
// even the smallest subnormal, about 1.4e-45, and reads as 0.
const char* const kNumericalDoc = R"(
Numerical column type. Use this object if a column contains numerical 
data (the value is treated as a quantity). Examples include hours of 
a movie watched, sale quantity, or population size.

Each cell holds one decimal number. A value too small for a 32-bit float
('1e-40', '3.2e-58') reads as the nearest float, a subnormal or 0. An empty
cell and NaN (in any spelling) are a missing value. Infinity and a value
outside the range of a 32-bit float ('1e40') are refused.

Parameters
----------
range : Tuple[float, float]
    The expected minimum and maximum of the column. The closer it matches
    the test data, the better the model.
granularity : str, default 'm'
    One of "extrasmall"/"xs", "small"/"s", "medium"/"m", "large"/"l" or
    "extralarge"/"xl".

Examples
--------
>>> tovel.types.numerical(range=(0, 25), granularity="xs")
)";

const char* const kTextDoc = R"(
Text column type. Use this object if a column contains text data 
(the meaning of the text matters). Examples include descriptions, 
search queries, and user bios.

Parameters
----------
tokenizer : str or dataset.WordpieceTokenizer, default 'words'
    "words", "words-punct" or "char-k" (k a number, e.g. "char-5"), or a
    dataset.WordpieceTokenizer.
contextual_encoding : str, default 'none'
    "local", "global", "ngram-N" or "none".
lowercase : bool, default True
    Whether text is lower-cased first (not taken with a
    WordpieceTokenizer).

Examples
--------
>>> tovel.types.text()
>>> tovel.types.text(contextual_encoding="local")
)";

const char* const kDateDoc = R"(
Date column type. Use this object if a column contains date strings. 
Date strings must be in YYYY-MM-DD format.

Examples
--------
>>> tovel.types.date()
)";

// The raw literal keeps the backslash and the t of the example as two characters, so help() shows
// an escape the user can copy rather than a real tab.
const char* const kSequenceDoc = R"(
 Sequence column type. Use this object if a column contains an ordered sequence 
 of strings delimited by a character. The delimiter must be different than the 
 delimiter between columns.

 When the target column is a sequence type, then OVEX will perform inferences 
 recursively.

 Parameters
 ----------
 delimiter : str, default ' '
     The character between elements.
 max_length : Optional[int], default None
     Elements beyond this many are ignored. Required when the column is the
     target.

 Examples
 --------
 >>> types = {
 ...     "input_sequence": tovel.types.sequence(delimiter="\t"),
 ...     "target_sequence": tovel.types.sequence(max_length=30),
 ... }
)";

// Shortens the registration of a column type to its C++ class and Python name. The holder is
// spelled out because pybind11 otherwise uses unique_ptr, which it will not combine with a base
// held by a shared pointer.
template <typename T>
using TypeClass = py::class_<T, DataType, std::shared_ptr<T>>;

}  // namespace

void createTypesSubmodule(py::module_& tovel) {
  auto types = tovel.def_submodule("types");

  // Has no constructor in Python, so it serves only as the common base. Both string methods are
  // inherited by the classes registered through TypeClass.
  py::class_<DataType, DataTypePtr>(types, "ColumnType",
                                    "Base class for tovel types.")
      .def("__str__", &DataType::toString)
      .def("__repr__", &DataType::toString);

  TypeClass<NeighborsDataType>(types, "neighbors").def(py::init<>());

  TypeClass<NodeIDDataType>(types, "node_id").def(py::init<>());

  py::class_<CategoricalMetadataConfig, CategoricalMetadataConfigPtr>(
      types, "metadata")
      .def(py::init([](std::string filename, std::string key_column_name,
                       ColumnDataTypes data_types, char delimiter) {
             // Must run before the moves below, which may leave data_types empty. An exception
             // from it reaches Python before a config exists.
             checkColumnTypes(data_types);
             return std::make_shared<CategoricalMetadataConfig>(
                 std::move(filename), std::move(key_column_name),
                 std::move(data_types), delimiter);
           }),
           py::arg("filename"), py::arg("key_column_name"),
           py::arg("data_types"), py::arg("delimiter") = ',', kMetadataDoc);

  // None for delimiter becomes an empty optional and None for metadata a null pointer, so the C++
  // class receives both as valid input. A delimiter of more than one character, such as ";;", is
  // refused by pybind11's conversion to char.
  TypeClass<CategoricalDataType>(types, "categorical")
      .def(py::init<std::optional<char>, CategoricalMetadataConfigPtr>(),
           py::arg("delimiter") = py::none(), py::arg("metadata") = py::none(),
           kCategoricalDoc)
      .def_readonly("delimiter", &CategoricalDataType::delimiter);

  TypeClass<NumericalDataType>(types, "numerical")
      .def(py::init<std::pair<double, double>, std::string>(),
           py::arg("range"), py::arg("granularity") = "m", kNumericalDoc);

  // Overloads are tried in this order. text() can only match the first, since the second has no
  // default tokenizer; a WordpieceTokenizer object is not a string, so it falls through to the
  // second. Giving one together with lowercase matches neither and raises TypeError.
  TypeClass<TextDataType>(types, "text")
      .def(py::init<const std::string&, const std::string&, bool>(),
           py::arg("tokenizer") = "words",
           py::arg("contextual_encoding") = "none",
           py::arg("lowercase") = true, kTextDoc)
      .def(py::init([](std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
                       const std::string& contextual_encoding) {
             // The none(false) below keeps None from arriving here as a null tokenizer. The string
             // overload does not take None either, so text(None) raises TypeError.
             return std::make_shared<TextDataType>(std::move(tokenizer),
                                                   contextual_encoding);
           }),
           py::arg("tokenizer").none(false),
           py::arg("contextual_encoding") = "none", kTextDoc);

  TypeClass<DateDataType>(types, "date").def(py::init<>(), kDateDoc);

  // max_length stays optional even though a target column needs it, as this constructor is not
  // told whether its column is the target. A negative value does not convert to uint32_t and
  // raises TypeError.
  TypeClass<SequenceDataType>(types, "sequence")
      .def(py::init<char, std::optional<uint32_t>>(),
           py::arg("delimiter") = ' ', py::arg("max_length") = py::none(),
           kSequenceDoc);
}

}  // namespace velmora::python

/*
 * Registers the tokenizers, encoders and column blocks with pybind11 so that Python code can build
 * them and hand them to one another. defineTextBindings is the entry point and runs the helpers in
 * order, tokenizers and encoders before the text block that takes them as arguments. pybind11
 * needs a base class registered before a class that names it, so Block and TextTokenizer must
 * already be known when this runs. Every class is held by a shared_ptr, which lets Python and C++
 * own the same object together. Public blocks go into the blocks module, the abstract and mock
 * ones into the internal module.
 */
#include <velmora/dataset/blocks/CategoricalBlock.h>
#include <velmora/dataset/blocks/DateBlock.h>
#include <velmora/dataset/blocks/DenseArrayBlock.h>
#include <velmora/dataset/blocks/TextBlock.h>
#include <velmora/dataset/python/DatasetBinders.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace velmora::python {

namespace {

using namespace velmora::dataset;  // NOLINT

// Each class names TextTokenizer as its base, which is what lets Python pass any of them where a
// TextTokenizerPtr is expected.
void defineTokenizers(py::module_& dataset) {
  py::class_<CharKGramTokenizer, TextTokenizer,
             std::shared_ptr<CharKGramTokenizer>>(dataset, "CharKGramTokenizer")
      .def(py::init<uint32_t>(), py::arg("k"));

  // pybind11 converts a char from a Python string of one character; an empty or longer string
  // raises a ValueError.
  py::class_<NaiveSplitTokenizer, TextTokenizer,
             std::shared_ptr<NaiveSplitTokenizer>>(dataset,
                                                   "NaiveSplitTokenizer")
      .def(py::init<char>(), py::arg("delimiter"));

  py::class_<WordPunctTokenizer, TextTokenizer,
             std::shared_ptr<WordPunctTokenizer>>(dataset, "WordPunctTokenizer")
      .def(py::init<>());

  // The only tokenizer here whose own methods are exposed. tokenize is bound through the base
  // class pointer and takes its argument under the name sequence.
  py::class_<WordpieceTokenizer, TextTokenizer,
             std::shared_ptr<WordpieceTokenizer>>(dataset, "WordpieceTokenizer")
      .def(py::init<const std::string&, bool>(), py::arg("vocab_file_path"),
           py::arg("lower_case") = true)
      .def("size", &WordpieceTokenizer::size)
      .def("unk_id", &WordpieceTokenizer::unkId)
      .def("mask_id", &WordpieceTokenizer::maskId)
      .def("tokenize", &TextTokenizer::tokenize, py::arg("sequence"))
      .def("decode", &WordpieceTokenizer::decode, py::arg("piece_ids"))
      .def("id", &WordpieceTokenizer::id, py::arg("token"));
}

void defineEncoders(py::module_& dataset) {
  // Registered without a constructor because the class is abstract. It has to come first, since
  // both encoders below name it as their base.
  py::class_<TextEncoder, TextEncoderPtr>(dataset, "TextEncoder");

  py::class_<NGramEncoder, TextEncoder, std::shared_ptr<NGramEncoder>>(
      dataset, "NGramEncoder")
      .def(py::init<uint32_t>(), py::arg("n"));

  py::class_<PairGramEncoder, TextEncoder, std::shared_ptr<PairGramEncoder>>(
      dataset, "PairGramEncoder")
      .def(py::init<>());
}

// Binds a factory lambda in place of a plain constructor so that missing parts can be filled in.
// TextBlock(col=0) gets a tokenizer splitting on spaces, an encoder with n = 1, no lowercasing and
// a dim of 100000.
void defineTextBlock(py::module_& blocks) {
  py::class_<TextBlock, Block, std::shared_ptr<TextBlock>>(blocks, "TextBlock")
      // None, the default: a space-splitting tokenizer and a unigram
      // encoder of the block's own, made with it.
      .def(py::init([](uint32_t col, TextTokenizerPtr tokenizer,
                       TextEncoderPtr encoder, bool lowercase, uint32_t dim) {
             // None from Python arrives as a null pointer, so this test covers both an omitted
             // argument and an explicit None.
             if (!tokenizer) {
               tokenizer = std::make_shared<NaiveSplitTokenizer>(' ');
             }
             if (!encoder) {
               encoder = std::make_shared<NGramEncoder>(1);
             }
             // The pointers are the lambda's own copies, so moving them spares a reference count
             // change and leaves the Python objects intact.
             return std::make_shared<TextBlock>(
                 col, std::move(tokenizer), std::move(encoder), lowercase, dim);
           }),
           py::arg("col"), py::arg("tokenizer") = py::none(),
           py::arg("encoder") = py::none(),
           py::arg("lowercase") = false, py::arg("dim") = 100000)
      .def("is_dense", &Block::isDense)
      .def("feature_dim", &Block::featureDim);
}

// The two Block methods again, so that each block class shows its own
// docstrings; the calls still dispatch on the object's class.
template <typename PyClass>
void defineBlockMethods(PyClass& block, const char* is_dense_doc) {
  // A template because every py::class_ instantiation is a type of its own. The parameter is a
  // non-const reference, so callers keep the class in a named variable and pass that.
  block
      .def("feature_dim", &Block::featureDim,
           "Returns the dimension of the vector encoding.")
      .def("is_dense", &Block::isDense, is_dense_doc);
}

void defineCategoricalBlocks(py::module_& blocks, py::module_& internal) {
  // Has no constructor, so Python cannot create one directly. It must be registered before
  // NumericalId, which derives from it.
  py::class_<CategoricalBlock, Block, std::shared_ptr<CategoricalBlock>>(
      internal, "AbstractCategoricalBlock",
      "A block that encodes categorical features (e.g. a numerical ID or an "
      "identification string).")
      .def("is_dense", &Block::isDense,
           "Returns false since categorical blocks always produce sparse "
           "features.")
      .def("feature_dim", &Block::featureDim,
           "The dimension of the vector encoding.");

  py::class_<NumericalCategoricalBlock, CategoricalBlock,
             std::shared_ptr<NumericalCategoricalBlock>>
      numerical(blocks, "NumericalId",
                "A block that encodes categories represented as numerical "
                "IDs.");
  // The optional delimiter relies on pybind11/stl.h, which turns None into nullopt and shows the
  // default as None. The unsigned arguments reject negative numbers with a TypeError.
  numerical.def(py::init<uint32_t, uint32_t, std::optional<char>>(),
                py::arg("col"), py::arg("n_classes"),
                py::arg("delimiter") = std::nullopt,
                R"pbdoc(Constructor.

Arguments:
 * col: Int - Column number of the input row containing the categorical information to be encoded.
 * n_classes: Int - Number of unique categories.
 * delimiter: Char (Optional) - A character that separates different categories in the column. If not supplied, it is assumed that the column only contains a single class.)pbdoc");
  defineBlockMethods(
      numerical,
      "Returns false since text blocks always produce sparse features.");
}

void defineOtherBlocks(py::module_& blocks, py::module_& internal) {
  py::class_<DateBlock, Block, std::shared_ptr<DateBlock>> date(
      blocks, "Date", "Encodes a date column given in YYYY-MM-DD format.");
  date.def(py::init<uint32_t>(), py::arg("col"));
  defineBlockMethods(date, "Returns false since this is a sparse encoding.");

  py::class_<DenseArrayBlock, Block, std::shared_ptr<DenseArrayBlock>> dense(
      blocks, "DenseArray",
      "Parses a contiguous set of columns as a dense vector segment.");
  // Both arguments are unsigned integers, so only their order or keywords tell them apart:
  // start_col first, then dim.
  dense.def(py::init<uint32_t, uint32_t>(), py::arg("start_col"),
            py::arg("dim"), "Constructor");
  defineBlockMethods(dense, "Returns true since this is a dense encoding.");

  py::class_<MockBlock, Block, std::shared_ptr<MockBlock>> mock(
      internal, "MockBlock",
      "Mock implementation of block abstract class for testing purposes.");
  // Density is chosen by the caller here, which is why the is_dense text below names both
  // outcomes.
  mock.def(py::init<uint32_t, bool>(), py::arg("column"), py::arg("dense"),
           "Constructor");
  defineBlockMethods(
      mock, "True if the block produces dense features, False otherwise.");
}

}  // namespace

void defineTextBindings(const DatasetModules& modules) {
  // The copies are new references to the same Python modules, not new modules. They are needed
  // because modules is const while the helpers take non-const references.
  auto dataset = modules.dataset;
  auto blocks = modules.blocks;
  defineTokenizers(dataset);
  defineEncoders(dataset);
  // Runs after the tokenizers and encoders so that the signature in the constructor's docstring
  // can show their Python names; pybind11 prints raw C++ type names for types not yet registered.
  defineTextBlock(blocks);
  auto internal = modules.internal;
  defineCategoricalBlocks(blocks, internal);
  defineOtherBlocks(blocks, internal);
}

}  // namespace velmora::python

#include <velmora/dataset/blocks/TextBlock.h>
#include <velmora/dataset/python/DatasetBinders.h>
#include <velmora/dataset/tokenizers/TextEncoder.h>
#include <velmora/dataset/tokenizers/TextTokenizer.h>
#include <velmora/dataset/tokenizers/WordpieceTokenizer.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>

namespace py = pybind11;

namespace velmora::python {

namespace {

using namespace velmora::dataset;  // NOLINT

void defineTokenizers(py::module_& dataset) {
  py::class_<CharKGramTokenizer, TextTokenizer,
             std::shared_ptr<CharKGramTokenizer>>(dataset, "CharKGramTokenizer")
      .def(py::init<uint32_t>(), py::arg("k"));

  py::class_<NaiveSplitTokenizer, TextTokenizer,
             std::shared_ptr<NaiveSplitTokenizer>>(dataset,
                                                   "NaiveSplitTokenizer")
      .def(py::init<char>(), py::arg("delimiter"));

  py::class_<WordPunctTokenizer, TextTokenizer,
             std::shared_ptr<WordPunctTokenizer>>(dataset, "WordPunctTokenizer")
      .def(py::init<>());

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
  py::class_<TextEncoder, TextEncoderPtr>(dataset, "TextEncoder");

  py::class_<NGramEncoder, TextEncoder, std::shared_ptr<NGramEncoder>>(
      dataset, "NGramEncoder")
      .def(py::init<uint32_t>(), py::arg("n"));

  py::class_<PairGramEncoder, TextEncoder, std::shared_ptr<PairGramEncoder>>(
      dataset, "PairGramEncoder")
      .def(py::init<>());
}

void defineTextBlock(py::module_& blocks) {
  // Made once: every block built without its own shares these two.
  TextTokenizerPtr default_tokenizer =
      std::make_shared<NaiveSplitTokenizer>(' ');
  TextEncoderPtr default_encoder = std::make_shared<NGramEncoder>(1);

  py::class_<TextBlock, Block, std::shared_ptr<TextBlock>>(blocks, "TextBlock")
      .def(py::init([](uint32_t col, TextTokenizerPtr tokenizer,
                       TextEncoderPtr encoder, bool lowercase, uint32_t dim) {
             return std::make_shared<TextBlock>(
                 col, std::move(tokenizer), std::move(encoder), lowercase, dim);
           }),
           py::arg("col"), py::arg("tokenizer").none(false) = default_tokenizer,
           py::arg("encoder").none(false) = default_encoder,
           py::arg("lowercase") = false, py::arg("dim") = 100000)
      .def("is_dense", &Block::isDense)
      .def("feature_dim", &Block::featureDim);
}

}  // namespace

void defineTextBindings(const DatasetModules& modules) {
  auto dataset = modules.dataset;
  auto blocks = modules.blocks;
  defineTokenizers(dataset);
  defineEncoders(dataset);
  defineTextBlock(blocks);
  // The categorical, date, dense-array and mock blocks follow here.
}

}  // namespace velmora::python

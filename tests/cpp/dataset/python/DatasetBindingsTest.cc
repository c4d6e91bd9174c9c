// The dataset binders installed into a scratch module: what Python cannot
// make by itself (explanations, MACH indexes) and what only C++ can observe
// (shared defaults, the native objects behind Python ones).

#include <velmora/core/sampling/MachIndex.h>
#include <velmora/core/train/InMemoryDataset.h>
#include <velmora/data/Column.h>
#include <velmora/data/ColumnMap.h>
#include <velmora/dataset/ColumnIdentifier.h>
#include <velmora/dataset/DataSource.h>
#include <velmora/dataset/FileDataSource.h>
#include <velmora/dataset/blocks/CategoricalBlock.h>
#include <velmora/dataset/blocks/TextBlock.h>
#include <velmora/dataset/cold_start/ColdStartDataSource.h>
#include <velmora/dataset/python/DatasetBindings.h>

#include "core/python/ScratchModule.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace velmora::python::testing {
namespace {

using dataset::Explanation;
using dataset::TextBlock;

// `dataset_scratch`, holding only the dataset submodules.
py::module_ datasetModule() {
  // The interpreter has to run before any Python object is made, including the module below.
  startInterpreter();
  // The static makes the binders run once, as pybind11 refuses to register a type a second time.
  // The module is held by a pointer that is not deleted, so no destructor touches Python at
  // process exit.
  static auto* module = [] {
    // PyImport_AddModule returns a borrowed reference, so the wrapper takes a reference of its
    // own.
    auto* m = new py::module_(py::reinterpret_borrow<py::module_>(
        PyImport_AddModule("dataset_scratch")));
    createDatasetSubmodule(*m);
    return m;
  }();
  return *module;
}

// Runs `code` with `d` (the dataset submodule), `np`, `err` and the given
// globals defined.
py::dict runDataset(const std::string& code, py::dict globals) {
  // The names are put into the caller's dict, which then also serves as the script's globals. That
  // is how the tests read the script's variables from the returned dict.
  globals["d"] = datasetModule().attr("dataset");
  defineTestHelpers(globals);
  py::exec(code, globals);
  return globals;
}

py::dict runDataset(const std::string& code) {
  // Starts the interpreter first, because the py::dict made for the next call already needs it.
  datasetModule();
  return runDataset(code, py::dict());
}

Explanation explanation(const std::string& column, std::string keyword,
                        float significance) {
  Explanation result(dataset::ColumnIdentifier(column), std::move(keyword));
  result.percentage_significance = significance;
  return result;
}

TEST(DatasetBindings, ExplanationsPrintAndReadOnly) {
  datasetModule();
  py::dict globals;
  globals["named"] = py::cast(explanation("price", "12 dollars", 0.5f));
  globals["blank"] = py::cast(explanation("", "\xe2\x80\xa6", 0.0f));
  globals["tiny"] = py::cast(explanation("c", "k", 1e-07f));
  // The byte 0xff cannot occur in UTF-8. Casting the explanation works, and the error appears when
  // Python asks for the text.
  globals["bad"] = py::cast(explanation("c", "\xff", -0.25f));
  auto g = runDataset(R"(
texts = [str(named), repr(blank), str(tiny)]
fields = (named.column_name, named.keyword, named.percentage_significance)
errors = [err(lambda: setattr(named, "keyword", "x")),
          err(lambda: bad.keyword), err(lambda: str(bad))]
)",
                      globals);
  // str and repr give the same form. The number is printed in its short form: 0 without decimals
  // and 1e-07 without the digits a float gains when widened.
  EXPECT_EQ(g["texts"].cast<std::vector<std::string>>(),
            (std::vector<std::string>{
                "column_name: \"price\" | keyword: \"12 dollars\" | "
                "percentage_significance: 0.5",
                "column_name: \"\" | keyword: \"\xe2\x80\xa6\" | "
                "percentage_significance: 0",
                "column_name: \"c\" | keyword: \"k\" | "
                "percentage_significance: 1e-07"}));
  auto fields =
      g["fields"].cast<std::tuple<std::string, std::string, double>>();
  // 0.5 is exact in single and double precision, so plain equality holds after the conversion.
  EXPECT_EQ(fields, std::make_tuple(std::string("price"),
                                    std::string("12 dollars"), 0.5));
  expectErrors(g["errors"], {{"AttributeError", ""},
                             {"UnicodeDecodeError", ""},
                             {"UnicodeDecodeError", ""}});
}

TEST(DatasetBindings, MachIndexesLoadAndSave) {
  std::string path = ::testing::TempDir() + "dataset_bindings_mach";
  // The arguments are the output range 10, 2 hashes and 5 entities, as the counts read back below
  // confirm.
  dataset::mach::MachIndex(10, 2, 5).save(path);
  datasetModule();
  py::dict globals;
  globals["path"] = path;
  // save accepts its path as the keyword filename, while load refuses that keyword with a
  // TypeError. Paths that cannot be opened raise a RuntimeError that names the path.
  auto g = runDataset(R"(
index = d.MachIndex.load(path)
counts = [index.num_entities(), index.num_hashes(), index.output_range()]
index.save(filename=path + "2")
again = d.MachIndex.load(path + "2").num_entities()
errors = [err(lambda: d.MachIndex.load(filename=path)),
          err(lambda: index.save("/missing/dir/x")),
          err(lambda: d.MachIndex.load("/missing/dir/x"))]
)",
                      globals);
  EXPECT_EQ(g["counts"].cast<std::vector<uint32_t>>(),
            (std::vector<uint32_t>{5, 2, 10}));
  EXPECT_EQ(g["again"].cast<uint32_t>(), 5u);
  expectErrors(
      g["errors"],
      {{"TypeError", ""},
       {"RuntimeError", "Unable to open output file '/missing/dir/x'"},
       {"RuntimeError", "Unable to open input file '/missing/dir/x'"}});
  // The script saved a second file next to the first, so both are removed.
  std::remove(path.c_str());
  std::remove((path + "2").c_str());
}

TEST(DatasetBindings, TextBlocksMakeTheirOwnDefaultsAndShareObjectsPassedIn) {
  auto g = runDataset(R"(
b = d.blocks.TextBlock(col=0)
first = d.blocks.TextBlock(0)
second = d.blocks.TextBlock(1, dim=5)
comma = d.NaiveSplitTokenizer(",")
accent = d.NaiveSplitTokenizer("\u00e9")
given = d.blocks.TextBlock(0, comma)
)");
  auto first = g["first"].cast<std::shared_ptr<TextBlock>>();
  // Cast to the native blocks, since the comparisons below are about object identity on the C++
  // side.
  auto second = g["second"].cast<std::shared_ptr<TextBlock>>();
  // Made with each block, never one pair made at import for all.
  EXPECT_NE(first->tokenizer(), second->tokenizer());
  EXPECT_NE(first->encoder(), second->encoder());
  auto tokenizer = std::dynamic_pointer_cast<dataset::NaiveSplitTokenizer>(
      first->tokenizer());
  // Stops here on another tokenizer type, as the next line would dereference a null pointer.
  ASSERT_NE(tokenizer, nullptr);
  EXPECT_EQ(tokenizer->delimiter(), ' ');
  auto encoder =
      std::dynamic_pointer_cast<dataset::NGramEncoder>(first->encoder());
  ASSERT_NE(encoder, nullptr);
  // Without arguments a block splits on spaces, encodes single tokens and keeps the case.
  EXPECT_EQ(encoder->n(), 1u);
  EXPECT_FALSE(first->lowercase());

  auto comma = g["comma"].cast<std::shared_ptr<dataset::TextTokenizer>>();
  // Pointer equality shows that the block uses the tokenizer it was given and not a copy.
  EXPECT_EQ(g["given"].cast<std::shared_ptr<TextBlock>>()->tokenizer(), comma);
  // The raw string leaves the escape to Python, which makes one character of it. pybind11 turns a
  // code point below 256 into the single byte of that value, although its UTF-8 form has two
  // bytes.
  EXPECT_EQ(g["accent"]
                .cast<std::shared_ptr<dataset::NaiveSplitTokenizer>>()
                ->delimiter(),
            '\xe9');
}

TEST(DatasetBindings, NumericalIdsKeepTheirDelimiter) {
  auto g = runDataset(R"(
plain = d.blocks.NumericalId(0, 10)
semicolon = d.blocks.NumericalId(1, 4, delimiter=";")
accent = d.blocks.NumericalId(1, 4, "\u00e9")
)");
  using dataset::NumericalCategoricalBlock;
  auto plain = g["plain"].cast<std::shared_ptr<NumericalCategoricalBlock>>();
  // A delimiter left out stays absent instead of becoming some default character.
  EXPECT_EQ(plain->delimiter(), std::nullopt);
  EXPECT_EQ(plain->column().number(), 0u);
  auto semicolon =
      g["semicolon"].cast<std::shared_ptr<NumericalCategoricalBlock>>();
  EXPECT_EQ(semicolon->delimiter(), std::optional<char>(';'));
  EXPECT_EQ(semicolon->column().number(), 1u);
  EXPECT_EQ(semicolon->featureDim(), 4u);
  // The same one-byte conversion has to work through an optional char, here for a positional
  // argument.
  EXPECT_EQ(g["accent"]
                .cast<std::shared_ptr<NumericalCategoricalBlock>>()
                ->delimiter(),
            std::optional<char>('\xe9'));
}

TEST(DatasetBindings, DataSourcesCrossTheBoundary) {
  std::string path = ::testing::TempDir() + "dataset_bindings_lines";
  // The temporary stream is closed at the end of this statement, so the line is on disk before the
  // source opens the file.
  std::ofstream(path) << "x\n";
  // Both sources are held by the base pointer, so the type names checked below show that pybind11
  // finds the derived class.
  dataset::DataSourcePtr file = std::make_shared<dataset::FileDataSource>(path);
  data::ColumnMap table({{"text", data::StringColumn::make({"a b"})},
                         {"label", data::StringColumn::make({"1"})}});
  dataset::DataSourcePtr cold_start =
      std::make_shared<dataset::cold_start::ColdStartDataSource>(
          table, "text", "label", ',', std::nullopt, "docs");
  datasetModule();
  py::dict globals;
  globals["file"] = file;
  globals["cold"] = cold_start;
  // The cold start source gives a header first and then its rows. A batch of 5 returns the single
  // row there is, and restart goes back to the header. The Python subclass calls the base
  // constructor itself, as pybind11 requires.
  auto g = runDataset(R"(
kind = type(file).__name__
cold_kind = type(cold).__name__
cold_lines = [cold.resource_name(), cold.next_line(), cold.next_batch(5)]
cold.restart()
cold_again = cold.next_line()
class Counting(d.DataSource):
    def __init__(self):
        d.DataSource.__init__(self)
        self.calls = 0
    def next_line(self):
        self.calls += 1
        return "line"
source = Counting()
)",
                      globals);
  EXPECT_EQ(g["kind"].cast<std::string>(), "FileDataSource");
  EXPECT_EQ(g["cold_kind"].cast<std::string>(), "ColdStartDataSource");
  auto cold_lines = g["cold_lines"].cast<py::list>();
  EXPECT_EQ(cold_lines[0].cast<std::string>(), "docs");
  EXPECT_EQ(cold_lines[1].cast<std::string>(), "label,text");
  EXPECT_EQ(cold_lines[2].cast<std::vector<std::string>>(),
            std::vector<std::string>{"1,a b"});
  EXPECT_EQ(g["cold_again"].cast<std::string>(), "label,text");
  // g still owns the Python object, so its next_line and its counter stay alive during the native
  // call.
  auto source = g["source"].cast<dataset::DataSourcePtr>();
  {
    // The trampoline takes the interpreter lock itself.
    py::gil_scoped_release released;
    EXPECT_EQ(source->nextLine(), std::optional<std::string>("line"));
  }
  // Reading the attribute needs the interpreter lock, so it comes after the scope that released
  // it.
  EXPECT_EQ(g["source"].attr("calls").cast<int>(), 1);
  std::remove(path.c_str());
}

TEST(DatasetBindings, NumpyDatasetsLetGoOfTheirArraysFromAnyThread) {
  auto g = runDataset(R"(
array = np.arange(4, dtype=np.float32).reshape(2, 2)
data = d.from_numpy(array, 1)
)");
  auto data = g["data"].cast<velmora::TovelDatasetPtr>();
  // Drops Python's hold on the dataset and leaves data as its owner. Otherwise the reset below
  // would not destroy it.
  g["data"] = py::none();
  auto references = [&g] { return Py_REFCNT(g["array"].ptr()); };
  // Taken while the dataset still holds the array, so this count includes the dataset's reference.
  auto before = references();
  // The array is [[0, 1], [2, 3]] in batches of one row, so batch 1 holds 2 and 3.
  EXPECT_EQ(data->get(1)[0].activations[1], 3.0f);
  {
    // The other thread has to take the interpreter lock to drop the array reference. If this
    // thread kept the lock while joining, both would wait forever.
    py::gil_scoped_release released;
    std::thread([&data] { data.reset(); }).join();
  }
  EXPECT_EQ(references(), before - 1);
}

}  // namespace
}  // namespace velmora::python::testing

/*
 * Checks how Python keyword arguments become training, cold-start and evaluation options and
 * delimiters, and how those options act when a retriever runs. Each case writes its arguments as
 * Python source, which kwargs() evaluates in an embedded interpreter before the result goes to the
 * function under test. The cases run from defaults through accepted values to the exact text of
 * refusals, and end with a pending interrupt met by evaluation and by training.
 */
#include <velmora/mach/python/MachTrainingInputs.h>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/python/ScratchModule.h"
#include "mach/MachTesting.h"

namespace velmora::python {
namespace {

namespace py = pybind11;
using testing::startInterpreter;

// The source must evaluate to a dict, because reinterpret_borrow checks no type. It takes a
// reference of its own, so the result outlives the temporary that eval returns. The builtins let a
// source call names such as float, as in float('nan').
py::kwargs kwargs(const std::string& source) {
  startInterpreter();
  py::dict globals;
  globals["__builtins__"] = py::module_::import("builtins");
  return py::reinterpret_borrow<py::kwargs>(py::eval(source, globals));
}

TEST(MachTrainingInputsTest, EmptyKwargsGiveTheDefaults) {
  auto none = kwargs("{}");
  auto train = getTrainOptions(none);
  EXPECT_EQ(train.batch_size, 2048u);
  EXPECT_FALSE(train.max_in_memory_batches);
  EXPECT_TRUE(train.verbose);
  EXPECT_TRUE(train.interrupt_check);

  auto cold = getColdStartOptions(none);
  // ASSERT rather than EXPECT, since the next lines dereference the value.
  ASSERT_TRUE(cold.variable_length);
  EXPECT_EQ(cold.variable_length->covering_min_length, 5u);
  EXPECT_EQ(cold.variable_length->covering_max_length, 40u);
  EXPECT_FALSE(cold.splade_config);
  EXPECT_TRUE(cold.interrupt_check);

  auto eval = getEvalOptions(none);
  EXPECT_TRUE(eval.verbose);
  EXPECT_FALSE(eval.use_sparsity);
  EXPECT_EQ(getDelimiter(none), ',');
  EXPECT_EQ(getLabelDelimiter(none), ':');
}

TEST(MachTrainingInputsTest, ReadsItsKeysAndIgnoresOthers) {
  // The misspelt 'batchsize' stands beside the real key to show that it neither sets the batch
  // size nor raises an error. The doubled backslashes leave the escapes for Python to read, so
  // '\\xe9' arrives as one character.
  auto given = kwargs(
      "{'batch_size': 16, 'max_in_memory_batches': 3, 'verbose': 0,"
      " 'batchsize': 5, 'use_sparsity': 1, 'delimiter': '\\t',"
      " 'label_delimiter': '\\xe9'}");
  auto train = getTrainOptions(given);
  EXPECT_EQ(train.batch_size, 16u);
  EXPECT_EQ(train.max_in_memory_batches, 3u);
  EXPECT_FALSE(train.verbose);
  EXPECT_TRUE(getEvalOptions(given).use_sparsity);
  EXPECT_EQ(getDelimiter(given), '\t');
  // The character arrives as its code point, 0xe9, and not as its two UTF-8 bytes. Where char is
  // signed it would compare as -23, hence the cast.
  EXPECT_EQ(static_cast<unsigned char>(getLabelDelimiter(given)), 0xe9);

  EXPECT_EQ(getTrainOptions(kwargs("{'batchsize': 5}")).batch_size, 2048u);
  // None counts as false for a bool, though the counts and delimiters below refuse it.
  EXPECT_FALSE(getEvalOptions(kwargs("{'verbose': None}")).verbose);
}

TEST(MachTrainingInputsTest, RefusesValuesThatDoNotConvert) {
  const std::string count =
      " must be an integer from 0 to 18446744073709551615";
  // Each call builds its own kwargs when it runs, inside the try below. Refused values are quoted
  // as Python's repr prints them, and '\xc4\x81' is the UTF-8 form of U+0101, a code point too
  // large for one byte.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[] { getTrainOptions(kwargs("{'max_in_memory_batches': None}")); },
       "max_in_memory_batches" + count + ", got None."},
      {[] { getTrainOptions(kwargs("{'verbose': 'yes'}")); },
       "verbose must be a bool, got 'yes'."},
      {[] { getTrainOptions(kwargs("{'batch_size': 2.0}")); },
       "batch_size" + count + ", got 2.0."},
      {[] { getTrainOptions(kwargs("{'batch_size': -1}")); },
       "batch_size" + count + ", got -1."},
      {[] { getEvalOptions(kwargs("{'use_sparsity': [1]}")); },
       "use_sparsity must be a bool, got [1]."},
      // A number read by its truth would take these as True.
      {[] { getEvalOptions(kwargs("{'use_sparsity': 2}")); },
       "use_sparsity must be a bool, got 2."},
      {[] { getTrainOptions(kwargs("{'verbose': -1}")); },
       "verbose must be a bool, got -1."},
      {[] { getTrainOptions(kwargs("{'verbose': float('nan')}")); },
       "verbose must be a bool, got nan."},
      {[] { getColdStartOptions(kwargs("{'variable_length': 3}")); },
       "variable_length must be an instance of its class, got 3."},
      {[] { getDelimiter(kwargs("{'delimiter': 'ab'}")); },
       "delimiter must be a single character, got 'ab'."},
      {[] { getDelimiter(kwargs("{'delimiter': ''}")); },
       "delimiter must be a single character, got ''."},
      {[] { getLabelDelimiter(kwargs("{'label_delimiter': None}")); },
       "label_delimiter must be a single character, got None."},
      {[] { getLabelDelimiter(kwargs("{'label_delimiter': '\\u0101'}")); },
       "label_delimiter must be a single character, got '\xc4\x81'."},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "expected: " << message;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace velmora::python

namespace velmora::python {
namespace {

// A pending Ctrl-C stops training at its first check; evaluation has none.
TEST(MachTrainingInputsTest, OnlyTrainingChecksForCtrlC) {
  startInterpreter();
  auto retriever = mach::testing::smallConfig().build();
  auto docs = mach::testing::stream(
      {mach::testing::documents({"some text", "other text"}, {1, 2})});
  auto none = kwargs("{'verbose': False}");
  retriever->train(docs, 0.01f, 0, {}, {}, getTrainOptions(none));
  // The stream gives nothing more once its chunks run out, so it is rewound before evaluation
  // reads it.
  docs->restart();

  PyErr_SetInterrupt();
  try {
    retriever->evaluate(docs, {"loss"}, getEvalOptions(none));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  // Evaluation has left the interrupt pending, so it is this call that raises KeyboardInterrupt.
  // That also uses the interrupt up, which is why a new one is set before training.
  EXPECT_EQ(PyErr_CheckSignals(), -1);
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyErr_Clear();

  PyErr_SetInterrupt();
  try {
    retriever->train(docs, 0.01f, 3, {}, {}, getTrainOptions(none));
    ADD_FAILURE() << "training ignored the interrupt";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyboardInterrupt));
  }
  EXPECT_EQ(retriever->model()->epochs(), 0u);
}

}  // namespace
}  // namespace velmora::python

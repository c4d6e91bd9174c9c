#pragma once

// Keyword options and CSV file inputs of the retriever's train, coldstart and
// evaluate. The readers only look keys up, in a fixed order; keys they do not
// read are ignored, each with a warning.

#include <velmora/data/ColumnMapIterator.h>
#include <velmora/mach/MachOptions.h>

#include <pybind11/pybind11.h>

#include <string>

namespace velmora::python {

// Reads "batch_size", "max_in_memory_batches" and "verbose" into options and
// installs the Ctrl-C check.
void getTrainOptions(const pybind11::kwargs& kwargs,
                     mach::MachTrainOptions& options);
mach::MachTrainOptions getTrainOptions(const pybind11::kwargs& kwargs);

mach::MachColdStartOptions getColdStartOptions(const pybind11::kwargs& kwargs);

mach::MachEvalOptions getEvalOptions(const pybind11::kwargs& kwargs);

// "delimiter", or ','.
char getDelimiter(const pybind11::kwargs& kwargs);
// "label_delimiter", or ':'.
char getLabelDelimiter(const pybind11::kwargs& kwargs);

enum class KeywordCall { Train, ColdStart, Evaluate };

// Warns once for each keyword that the call's readers do not look up, the
// CSV keywords counted as read when the data comes from a file.
void warnIgnoredKeywords(const pybind11::kwargs& kwargs, KeywordCall call,
                         bool from_file);

// The CSV file's rows with the id column cast to integer ids, split at the
// label delimiter.
data::ColumnMapIteratorPtr makeFileIterator(const std::string& filename,
                                            const std::string& id_column,
                                            const pybind11::kwargs& kwargs);

}  // namespace velmora::python

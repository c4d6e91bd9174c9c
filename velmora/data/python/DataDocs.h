/*
 * Declares the texts as pointers whose wording lives in another source file, so a changed sentence
 * recompiles that file and not the code that includes these names.
 */
#pragma once

// The help texts of the column map and the loader, kept apart from the
// bindings so a binding line names its text in one word.

namespace velmora::python::docs {

// A namespace-level const is private to its source file unless it is marked extern, so the keyword
// is what lets all includers share one definition. A name declared here but defined nowhere shows
// up as a link error, and then only once something uses it.
extern const char* const kColumnMap;
extern const char* const kColumnMapFromMapping;
extern const char* const kColumnMapFromColumns;
extern const char* const kColumnMapFromSample;
extern const char* const kColumnMapFromSamples;
extern const char* const kColumnMapNumRows;
extern const char* const kColumnMapGetItem;
extern const char* const kColumnMapIter;
extern const char* const kColumnMapLen;
extern const char* const kColumnMapColumns;
extern const char* const kColumnMapShuffle;
extern const char* const kColumnMapConcat;
extern const char* const kColumnMapSplit;

extern const char* const kColumnMapIterator;
extern const char* const kColumnMapIteratorNext;
extern const char* const kCsvIterator;
extern const char* const kCsvIteratorFile;
extern const char* const kCsvIteratorSource;
extern const char* const kCsvIteratorAll;
extern const char* const kJsonIterator;
extern const char* const kJsonIteratorInit;
extern const char* const kTransformedIterator;
extern const char* const kTransformedIteratorInit;
extern const char* const kOutputColumns;
extern const char* const kOutputColumnsValues;
extern const char* const kOutputColumnsFill;

extern const char* const kLoader;
extern const char* const kLoaderInit;
extern const char* const kLoaderNext;
extern const char* const kLoaderNextColumnMap;
extern const char* const kLoaderAll;

}  // namespace velmora::python::docs

#pragma once

// The help texts of the data sources, kept apart from the bindings so a
// binding line names its text in one word.

namespace velmora::python::docs {

extern const char* const kFeaturizer;
extern const char* const kDatasetLoader;
extern const char* const kDatasetLoaderInit;
extern const char* const kDatasetLoaderGetInputDim;
extern const char* const kDatasetLoaderGetLabelDim;
extern const char* const kDatasetLoaderLoadAll;
extern const char* const kDatasetLoaderLoadSome;
extern const char* const kDatasetLoaderRestart;
extern const char* const kDataSource;
extern const char* const kDataSourceInit;
extern const char* const kDataSourceNextBatch;
extern const char* const kDataSourceNextLine;
extern const char* const kDataSourceResourceName;
extern const char* const kDataSourceRestart;
extern const char* const kDataSourceCanRewind;
extern const char* const kFileDataSource;
extern const char* const kFileDataSourceInit;
extern const char* const kShuffleConfig;
extern const char* const kShuffleConfigInit;

}  // namespace velmora::python::docs

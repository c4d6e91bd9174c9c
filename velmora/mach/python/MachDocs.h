/*
 * Declares, without defining, the constant C strings that the bindings hand to pybind11 as
 * docstrings. The extern is needed: a const at namespace scope has internal linkage by default in
 * C++, so the source that defines these must see the declarations first or repeat extern, or the
 * binding code will not link.
 */
#pragma once

// The help texts of MachConfig and MachRetriever, kept apart from the
// bindings so a binding line names its text in one word.

namespace velmora::python::docs {

extern const char* const kMachConfig;
extern const char* const kMachConfigInit;
extern const char* const kMachConfigBuild;
extern const char* const kMachConfigTextCol;
extern const char* const kMachConfigIdCol;
extern const char* const kMachConfigTokenizer;
extern const char* const kMachConfigContextualEncoding;
extern const char* const kMachConfigLowercase;
extern const char* const kMachConfigTextFeatureDim;
extern const char* const kMachConfigEmbDim;
extern const char* const kMachConfigNBuckets;
extern const char* const kMachConfigEmbBias;
extern const char* const kMachConfigOutputBias;
extern const char* const kMachConfigEmbActivation;
extern const char* const kMachConfigOutputActivation;
extern const char* const kMachConfigNHashes;
extern const char* const kMachConfigMachSamplingThreshold;
extern const char* const kMachConfigNumBucketsToEval;
extern const char* const kMachConfigMachMemoryParams;
extern const char* const kMachConfigFreezeHashTablesEpoch;

extern const char* const kMachRetriever;
extern const char* const kMachRetrieverIndex;
extern const char* const kMachRetrieverTrain;
// Shared by the file name overloads of train, coldstart and evaluate, so its wording has to fit
// all three.
extern const char* const kMachRetrieverFileForm;
// This text and the next one each serve both search and rank, so neither can speak of just one of
// them.
extern const char* const kMachRetrieverOneQuery;
extern const char* const kMachRetrieverQueryList;
extern const char* const kMachRetrieverColdstart;
extern const char* const kMachRetrieverEvaluate;
extern const char* const kMachRetrieverSearch;
extern const char* const kMachRetrieverRank;
extern const char* const kMachRetrieverIntroduce;
extern const char* const kMachRetrieverErase;
extern const char* const kMachRetrieverClear;
extern const char* const kMachRetrieverUpvote;
extern const char* const kMachRetrieverAssociate;
extern const char* const kMachRetrieverSave;
extern const char* const kMachRetrieverLoad;

}  // namespace velmora::python::docs

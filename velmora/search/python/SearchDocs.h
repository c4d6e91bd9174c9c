#pragma once

// The help texts of the search classes, kept apart from the bindings so a
// binding line names its text in one word.

namespace velmora::python::docs {

extern const char* const kDocRetrieval;
extern const char* const kDocRetrievalInit;
extern const char* const kDocRetrievalAddDoc;
extern const char* const kDocRetrievalAddDocWithCentroids;
extern const char* const kDocRetrievalDeleteDoc;
extern const char* const kDocRetrievalGetDoc;
extern const char* const kDocRetrievalQuery;
extern const char* const kDocRetrievalQueryWithCentroids;
extern const char* const kDocRetrievalSerialize;
extern const char* const kDocRetrievalDeserialize;

extern const char* const kInvertedIndex;
extern const char* const kInvertedIndexInit;
extern const char* const kInvertedIndexIndex;
extern const char* const kInvertedIndexUpdate;
extern const char* const kInvertedIndexQuery;
extern const char* const kInvertedIndexQueryOne;
extern const char* const kInvertedIndexRank;
extern const char* const kInvertedIndexRankOne;
extern const char* const kInvertedIndexRemove;
extern const char* const kInvertedIndexSize;
extern const char* const kInvertedIndexParallelQuery;
extern const char* const kInvertedIndexSave;
extern const char* const kInvertedIndexLoad;

}  // namespace velmora::python::docs

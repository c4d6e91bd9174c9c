#pragma once

// The help texts of the seismic models, kept apart from the bindings so a
// binding line names its text in one word.

namespace velmora::python::docs {

extern const char* const kSeismicBase;
extern const char* const kSeismicEmbeddingsForPatches;
extern const char* const kSeismicSubcubeShape;
extern const char* const kSeismicPatchShape;
extern const char* const kSeismicMaxPool;
extern const char* const kSeismicModel;

extern const char* const kSeismicEmbedding;
extern const char* const kSeismicEmbeddingInitCubic;
extern const char* const kSeismicEmbeddingInit;
extern const char* const kSeismicEmbeddingTrainOnPatches;
extern const char* const kSeismicForwardFinetuning;
extern const char* const kSeismicBackpropagateFinetuning;
extern const char* const kSeismicUpdateParameters;
extern const char* const kSeismicSave;
extern const char* const kSeismicEmbeddingLoad;

extern const char* const kSeismicClassifier;
extern const char* const kSeismicClassifierInit;
extern const char* const kSeismicClassifierTrainOnPatches;
extern const char* const kSeismicPredictionsForPatches;
extern const char* const kSeismicClassifierLoad;

extern const char* const kSeismicCheckpoint;

}  // namespace velmora::python::docs

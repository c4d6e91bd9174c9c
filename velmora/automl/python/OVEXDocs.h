/*
 * Declares named C strings that hold help text, so code that shows a text refers to a name while
 * the wording lives in one place. Each constant is only declared here, and the program needs
 * exactly one definition of each name it uses. Both the pointer and the characters are const, so a
 * user of a name can neither repoint it nor edit the text through it. The order of the
 * declarations has no effect; the groups are for the reader.
 */
#pragma once

// The help texts of Ovexor and its records, kept apart from the bindings so
// a binding line names its text in one word.

namespace velmora::python::docs {

// The class and its constructors.
extern const char* const kOvexor;
// A const variable at namespace scope has internal linkage by default. Without extern, each line
// would need an initialiser here and every including source would get its own copy of the pointer.
extern const char* const kOvexorDataTypes;
extern const char* const kOvexorQueryReformulation;
extern const char* const kOvexorSvm;

// Training, evaluation and inference.
extern const char* const kOvexorTrain;
// The source that defines a text must see this declaration or repeat extern. A plain const
// definition on its own stays private to that source, and users of the name then fail to link.
extern const char* const kOvexorTrainBatch;
extern const char* const kOvexorSetOutputSparsity;
extern const char* const kOvexorEvaluate;
extern const char* const kOvexorPredict;
extern const char* const kOvexorPredictBatch;
extern const char* const kOvexorPredictActivationsBatch;
extern const char* const kOvexorScoreBatch;
extern const char* const kOvexorColdStart;
extern const char* const kOvexorOutputCorrectness;
extern const char* const kOvexorEmbedding;
extern const char* const kOvexorEntityEmbedding;
extern const char* const kOvexorIndex;
extern const char* const kOvexorIndexBatch;
extern const char* const kOvexorResetTemporalTrackers;
extern const char* const kOvexorIndexNodes;
extern const char* const kOvexorClearGraph;

// The MACH index, association and feedback.
extern const char* const kOvexorSetDecodeParams;
extern const char* const kOvexorInsertNewDocIds;
// This name and the next differ by one letter and share a type, so swapping them compiles and
// simply shows the wrong help.
extern const char* const kOvexorIntroduceDocuments;
extern const char* const kOvexorIntroduceDocument;
extern const char* const kOvexorIntroduceLabel;
extern const char* const kOvexorForget;
extern const char* const kOvexorClearIndex;
extern const char* const kOvexorTrainWithHashes;
extern const char* const kOvexorPredictHashes;
extern const char* const kOvexorPredictHashesBatch;
extern const char* const kOvexorAssociate;
extern const char* const kOvexorUpvote;
extern const char* const kOvexorAssociateTrainDataSource;
extern const char* const kOvexorAssociateColdStartDataSource;
extern const char* const kOvexorColdStartWithBalancingSamples;
extern const char* const kOvexorEnableRlhf;
extern const char* const kOvexorGetIndex;
extern const char* const kOvexorSetIndex;
extern const char* const kOvexorSetMachSamplingThreshold;

// Queries on the model.
extern const char* const kOvexorExplain;
extern const char* const kOvexorClassName;
extern const char* const kOvexorGetModel;
extern const char* const kOvexorSetModel;
extern const char* const kOvexorModelDims;
extern const char* const kOvexorTextDatasetConfig;
extern const char* const kOvexorVerifyCanDistribute;

// Saving, parameters and several models at once.
extern const char* const kOvexorSave;
extern const char* const kOvexorCheckpoint;
extern const char* const kOvexorLoad;
extern const char* const kOvexorGetParameters;
extern const char* const kOvexorSetParameters;
extern const char* const kOvexorIsV1;
extern const char* const kOvexorMigrateToV2;
extern const char* const kOvexorGetState;
extern const char* const kOvexorSetState;
extern const char* const kOvexorSaveCppClassifier;
extern const char* const kOvexorParallelInference;
extern const char* const kOvexorLabelProbeMultipleShards;
extern const char* const kOvexorLabelProbeMultipleMach;

// The records.
extern const char* const kValidation;
extern const char* const kTrainOptions;
extern const char* const kTrainOptionsInit;
// Separate from kOvexorTextDatasetConfig above, with only the prefix to tell them apart.
extern const char* const kTextDatasetConfig;
extern const char* const kValidationClass;
extern const char* const kValidationFilename;
extern const char* const kValidationMetrics;
extern const char* const kValidationSteps;
extern const char* const kValidationSparse;
extern const char* const kTextColumn;
extern const char* const kLabelColumn;
extern const char* const kLabelDelimiter;

}  // namespace velmora::python::docs

/*
 * Declares the help texts as constant pointers defined once in ModelDocs.cc, so that a binding
 * names a text instead of carrying it.
 */
#pragma once

// The help texts of tovel.nn.Model and of the callbacks' attributes.

namespace velmora::python::docs {

// A const pointer at namespace scope is internal to its source file by default; extern is what
// lets the bindings link to it.
extern const char* const kModel;
extern const char* const kModelChangeOptimizer;
extern const char* const kModelDisableSparseUpdates;
extern const char* const kModelEnableSparseUpdates;
extern const char* const kModelGetGradients;
extern const char* const kModelSetGradients;
extern const char* const kModelNumParams;
extern const char* const kModelVelmoraVersion;
extern const char* const kModelFreezeHashTables;
extern const char* const kModelUnfreezeHashTables;
extern const char* const kModelSave;
extern const char* const kModelCheckpoint;
extern const char* const kModelLoad;

// createTovelNNSubmodule uses none of the texts from here on.
extern const char* const kCallback;
extern const char* const kCallbackInit;
extern const char* const kCallbackModel;
extern const char* const kCallbackTrainState;
extern const char* const kCallbackHistory;

}  // namespace velmora::python::docs

#pragma once

// The help texts of the generative models, kept apart from the bindings so
// a binding line names its text in one word.

namespace velmora::python::docs {

extern const char* const kGenerativeDecoder;
extern const char* const kGenerativeModel;
extern const char* const kGenerativeModelGenerate;
extern const char* const kGenerativeModelStreamingGenerate;
extern const char* const kGenerativeModelTrain;
extern const char* const kGenerativeModelSave;
extern const char* const kGenerativeModelLoad;
extern const char* const kGenerativeModelModel;

}  // namespace velmora::python::docs

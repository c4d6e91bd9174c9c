#pragma once

// Forward declarations for headers whose classes have an older binary form:
// the two archives and cereal's access point for private constructors,
// without pulling cereal into the header.

namespace cereal {
class access;
}  // namespace cereal

namespace velmora::ar {
class BinaryOutputArchive;
class BinaryInputArchive;
}  // namespace velmora::ar

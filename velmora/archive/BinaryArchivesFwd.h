#pragma once

// Forward declarations for headers whose classes have an older binary form:
// the archives and cereal's access point for private constructors,
// without pulling cereal into the header.

namespace cereal {
class access;
}  // namespace cereal

#include <type_traits>

namespace velmora::ar {
class BinaryOutputArchive;
class BinaryInputArchive;
class PortableBinaryOutputArchive;
class PortableBinaryInputArchive;

template <class Archive>
inline constexpr bool kIsArchive =
    std::is_same_v<Archive, BinaryOutputArchive> ||
    std::is_same_v<Archive, BinaryInputArchive> ||
    std::is_same_v<Archive, PortableBinaryOutputArchive> ||
    std::is_same_v<Archive, PortableBinaryInputArchive>;

template <class Archive>
inline constexpr bool kIsInputArchive =
    std::is_same_v<Archive, BinaryInputArchive> ||
    std::is_same_v<Archive, PortableBinaryInputArchive>;

// Return type of member save/load templates that share their name with other
// members (a static load from a path), so those never match a path.
template <class Archive>
using IfArchive = std::enable_if_t<kIsArchive<Archive>>;
}  // namespace velmora::ar

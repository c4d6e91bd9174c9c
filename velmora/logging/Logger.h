#pragma once

#include <cstdint>
#include <string>

// The library's one named logger ("velmora"). Until setup has run no logger
// exists and every call below does nothing.
namespace velmora::logging {

inline constexpr const char* kLoggerName = "velmora";
inline constexpr const char* kDefaultPattern = "[%Y-%m-%dT%T] [%l] | %v";

// (Re)creates the logger. Never throws: a failure is reported on standard
// error.
void setup(bool logToStderr = true, const std::string& path = "",
           const std::string& level = "info",
           const std::string& pattern = kDefaultPattern,
           uint32_t flushIntervalSeconds = 10);

void trace(const std::string& message);
void debug(const std::string& message);
void info(const std::string& message);
void warn(const std::string& message);
void error(const std::string& message);
void critical(const std::string& message);
void flush();

}  // namespace velmora::logging

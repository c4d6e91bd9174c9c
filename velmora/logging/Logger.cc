#include <velmora/logging/Logger.h>

#include <velmora/Version.h>
#include <velmora/utils/OutputSink.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::logging {

namespace {

// The logging library's own parser also accepts names such as "warning";
// only these names are recognised here.
std::optional<spdlog::level::level_enum> parseLevel(const std::string& name) {
  using spdlog::level::level_enum;
  if (name == "trace") return level_enum::trace;
  if (name == "debug") return level_enum::debug;
  if (name == "info") return level_enum::info;
  if (name == "warn") return level_enum::warn;
  if (name == "err" || name == "error") return level_enum::err;
  if (name == "critical") return level_enum::critical;
  if (name == "off") return level_enum::off;
  return std::nullopt;
}

// Lines to standard error go out as the library's other console text does,
// so a host that sends that text to its own streams (the Python module, to
// sys.stderr) gets them too. The lock covers only the formatting: the write
// may wait for the host's own lock, and a log call made meanwhile from a
// thread holding it must not wait here.
class ErrorStreamSink final : public spdlog::sinks::sink {
 public:
  ErrorStreamSink() : _formatter(std::make_unique<spdlog::pattern_formatter>()) {}

  void log(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _formatter->format(message, line);
    }
    writeErr(std::string_view(line.data(), line.size()));
  }

  // Every write is flushed already.
  void flush() override {}

  void set_pattern(const std::string& pattern) override {
    set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _formatter = std::move(formatter);
  }

 private:
  std::mutex _mutex;
  std::unique_ptr<spdlog::formatter> _formatter;
};

void write(spdlog::level::level_enum level, const std::string& message) {
  if (auto logger = spdlog::get(kLoggerName)) {
    // Passed as a plain string view so braces in the message stay literal.
    logger->log(level, spdlog::string_view_t(message));
  }
}

}  // namespace

void setup(bool logToStderr, const std::string& path, const std::string& level,
           const std::string& pattern, uint32_t flushIntervalSeconds) {
  try {
    flush();
    spdlog::shutdown();

    std::vector<spdlog::sink_ptr> sinks;
    if (logToStderr) {
      sinks.push_back(std::make_shared<ErrorStreamSink>());
    }
    if (!path.empty()) {
      // The file sink would create missing directories; a path whose
      // directory does not exist is a set-up failure instead.
      auto dir = std::filesystem::path(path).parent_path();
      if (!dir.empty() && !std::filesystem::is_directory(dir)) {
        throw spdlog::spdlog_ex("Failed opening file " + path +
                                " for writing: No such file or directory");
      }
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(
          path, /* truncate= */ false));
    }

    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(),
                                                   sinks.end());
    spdlog::initialize_logger(logger);
    logger->set_pattern(pattern, spdlog::pattern_time_type::local);
    if (flushIntervalSeconds > 0) {
      spdlog::flush_every(std::chrono::seconds(flushIntervalSeconds));
    }

    if (auto parsed = parseLevel(level)) {
      logger->set_level(*parsed);
    } else {
      logger->warn("Unknown log level '{}' for logger '{}'", level,
                   logger->name());
    }
    logger->info("velmora {}", buildVersion());
  } catch (const std::exception& e) {
    writeErr(std::string("Failed to initialize logger: ") + e.what() + "\n");
  }
}

void trace(const std::string& message) { write(spdlog::level::trace, message); }
void debug(const std::string& message) { write(spdlog::level::debug, message); }
void info(const std::string& message) { write(spdlog::level::info, message); }
void warn(const std::string& message) { write(spdlog::level::warn, message); }
void error(const std::string& message) { write(spdlog::level::err, message); }
void critical(const std::string& message) {
  write(spdlog::level::critical, message);
}

void flush() {
  if (auto logger = spdlog::get(kLoggerName)) {
    logger->flush();
  }
}

}  // namespace velmora::logging

/*
 * Keeps one process-wide threshold under a mutex and hands out spdlog loggers that all share one
 * stderr sink. get reads QUILLMAR_LOG lazily on first use. init_from_env rereads it and applies it
 * to every logger already registered.
 */
#include "common/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

namespace quillmar::log {
namespace {

std::mutex g_mutex;
spdlog::level::level_enum g_level = spdlog::level::err;
bool g_initialised = false;

spdlog::level::level_enum level_from_env() {
  const char* value = std::getenv("QUILLMAR_LOG");
  if (value == nullptr || *value == '\0') return spdlog::level::err;
  auto level = spdlog::level::from_str(value);  // unknown words give "off"
  // from_str maps unknown words to off, so only the literal "off" turns logging off. A typo such
  // as "verbose" keeps the errors-only default.
  if (level == spdlog::level::off && std::string(value) != "off") return spdlog::level::err;
  return level;
}

std::shared_ptr<spdlog::sinks::stderr_sink_mt> shared_sink() {
  // A function-local static gives every target the same thread-safe sink, so lines from different
  // loggers do not tear each other.
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return sink;
}

}  // namespace

void init_from_env() {
  std::lock_guard lock(g_mutex);
  g_level = level_from_env();
  g_initialised = true;
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->set_level(g_level); });
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  std::lock_guard lock(g_mutex);
  if (!g_initialised) {
    g_level = level_from_env();
    g_initialised = true;
  }
  // An existing logger keeps the level it already has; only init_from_env changes it later.
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, shared_sink());
  logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n] %v");
  logger->set_level(g_level);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace quillmar::log

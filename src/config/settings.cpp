/*
 * Reads run-time overrides of service endpoints and related settings from environment variables,
 * falling back to compiled-in defaults.
 */
#include "config/settings.hpp"

#include <cstdlib>

namespace quillmar::settings {
namespace {

// An unset variable and one set to the empty string both give the fallback, so the environment
// cannot set a value to empty.
std::string from_env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? std::string(value) : std::string(fallback);
}

}  // namespace

// Each call reads the environment again, so a value changed during the run is seen by the next
// call; app_config and admit_command call this anew each time.
std::string web_app_host() { return from_env("QUILLMAR_WEB_APP_HOST", QUILLMAR_DEFAULT_WEB_APP_HOST); }
std::string model_repository_url() {
  return from_env("QUILLMAR_MODEL_REPOSITORY_URL", QUILLMAR_DEFAULT_MODEL_REPOSITORY_URL);
}
std::string update_repository() { return from_env("QUILLMAR_UPDATE_REPOSITORY", QUILLMAR_DEFAULT_UPDATE_REPOSITORY); }
std::string update_api_url() { return from_env("QUILLMAR_UPDATE_API_URL", QUILLMAR_DEFAULT_UPDATE_API_URL); }
std::string blackhole_download_url() {
  return from_env("QUILLMAR_BLACKHOLE_DOWNLOAD_URL", QUILLMAR_DEFAULT_BLACKHOLE_DOWNLOAD_URL);
}
std::string blackhole_package_sha256() {
  return from_env("QUILLMAR_BLACKHOLE_PACKAGE_SHA256", QUILLMAR_DEFAULT_BLACKHOLE_PACKAGE_SHA256);
}
std::string auth_backend_url() { return from_env("QUILLMAR_AUTH_BACKEND_URL", QUILLMAR_DEFAULT_AUTH_BACKEND_URL); }
std::string auth_backend_key() { return from_env("QUILLMAR_AUTH_BACKEND_KEY", QUILLMAR_DEFAULT_AUTH_BACKEND_KEY); }
// Without the variable there is no compiled-in value to fall back on.
std::string extra_ca_file() { return from_env("QUILLMAR_EXTRA_CA_FILE", ""); }

}  // namespace quillmar::settings

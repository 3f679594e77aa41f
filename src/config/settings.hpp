#pragma once
// Values of ours for outside endpoints and checks. Each has a compiled-in default (a CMake cache
// variable of the same name overrides it at build time) and, for the running program, an environment
// variable QUILLMAR_<NAME> that overrides it at run time.
#include <string>

namespace quillmar::settings {

std::string web_app_host();              // QUILLMAR_WEB_APP_HOST
std::string model_repository_url();      // QUILLMAR_MODEL_REPOSITORY_URL
std::string update_repository();         // QUILLMAR_UPDATE_REPOSITORY
std::string update_api_url();            // QUILLMAR_UPDATE_API_URL
std::string blackhole_download_url();    // QUILLMAR_BLACKHOLE_DOWNLOAD_URL
std::string blackhole_package_sha256();  // QUILLMAR_BLACKHOLE_PACKAGE_SHA256
std::string auth_backend_url();          // QUILLMAR_AUTH_BACKEND_URL
std::string auth_backend_key();          // QUILLMAR_AUTH_BACKEND_KEY
// An extra CA certificate file that HTTP clients and the web view trust besides the system's;
// empty when unset (QUILLMAR_EXTRA_CA_FILE, run time only).
std::string extra_ca_file();

}  // namespace quillmar::settings

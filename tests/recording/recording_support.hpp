#pragma once
// Shared by the recording tests: the transcription stand-in, file listings and the generated model.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "recorder/capture_support.hpp"
#include "recording/transcriber_stand_in.hpp"
#include "shell/stop_commands.hpp"

namespace quillmar::test {

// Names of the entries in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const std::filesystem::path& dir, const std::string& extension = "") {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (extension.empty() || e.path().extension() == extension) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The generated random-weight model (tests/tools/make_test_model).
inline void write_test_model(const std::filesystem::path& path, bool tiny = false) {
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::string> args{path.string()};
  if (tiny) args.push_back("--tiny");
  run_ok(MAKE_TEST_MODEL_PATH, args);
}

}  // namespace quillmar::test

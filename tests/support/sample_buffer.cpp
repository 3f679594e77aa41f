/*
 * Reads a whole SampleBuffer into one vector in a single read from offset 0.
 */
#include "support/sample_buffer.hpp"

namespace quillmar::test {

std::vector<float> samples_of(const SampleBuffer& buffer) {
  std::vector<float> out(buffer.size());
  // On a failed read the result is emptied rather than left zero-filled.
  if (!buffer.read(0, out)) out.clear();
  return out;
}

}  // namespace quillmar::test

/*
 * Program entry: hands all work to quillmar::run, then returns zero.
 */
#include "shell/run.hpp"

int main() {
  quillmar::run();
  return 0;
}

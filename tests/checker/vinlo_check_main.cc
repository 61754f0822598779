// Command-line form of the file checker: vinlo_check FILE...
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tests/checker/file_checker.h"

// Reads each named file whole, prints "ok" or the first problem found, and counts a file it cannot
// open as bad. The exit status is 1 if any file was bad.
int main(int argc, char** argv) {
  int bad = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot open\n", argv[i]);
      ++bad;
      continue;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string problem = vinlo_check::check_file(bytes);
    std::printf("%s: %s\n", argv[i], problem.empty() ? "ok" : problem.c_str());
    bad += !problem.empty();
  }
  return bad ? 1 : 0;
}

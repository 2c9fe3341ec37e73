// Texts the native tests compare against: the three-line run-time error report that
// nrerror prints, and a result file read whole.
#ifndef TAVIK_TESTS_EXPECTED_TEXT_H
#define TAVIK_TESTS_EXPECTED_TEXT_H

#include <fstream>
#include <sstream>
#include <string>

// The banner, the message, the closing line: what one call of nrerror(message) prints.
inline std::string banner(const std::string& message) {
  return "Numerical Recipes run-time error...\n" + message + "\n...now exiting to system...\n";
}

// The whole content of a file, or "" when it cannot be read.
inline std::string slurp(const char* name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#endif

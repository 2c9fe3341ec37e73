// The entries write their result files by bare name into the working directory, so the
// tests that run them each get a fresh temporary directory, left and removed afterwards.
#ifndef TAVIK_TESTS_SCRATCH_DIR_H
#define TAVIK_TESTS_SCRATCH_DIR_H

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/expected_text.h"

class scratch_dir_test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavik_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_NE(getcwd(home_, sizeof home_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(home_), 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  static bool exists(const char* name) {
    struct stat st;
    return stat(name, &st) == 0;
  }
  static std::vector<std::string> lines(const char* name) {
    std::vector<std::string> out;
    std::ifstream in(name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  char home_[4096];
};

#endif

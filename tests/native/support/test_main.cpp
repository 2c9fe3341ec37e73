// Every native test starts from empty spare deviates, a fresh fake host and heap, and
// fails when the code under test drew a uniform outside a bracket or left one open.
#include <gtest/gtest.h>

#include "support/counting_heap.h"
#include "support/fake_host.h"
#include "support/library_state.h"

namespace {

class fresh_host : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    library_state::empty_spares();
    fake_host::reset();
    counting_heap::reset();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const std::string& fault : fake_host::bracket_faults())
      ADD_FAILURE() << "random-number bracket fault: " << fault;
    if (fake_host::bracket_open()) ADD_FAILURE() << "a GetRNGstate bracket was left open";
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new fresh_host);
  return RUN_ALL_TESTS();
}

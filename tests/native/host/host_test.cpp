// Host services: draw brackets and redraws, the interrupt poll, result files and the
// entry guard.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "arrays/arrays.h"
#include "host/entry_guard.h"
#include "host/host.h"
#include "support/counting_heap.h"
#include "support/expected_text.h"
#include "support/fake_host.h"

namespace {

using namespace tavik;

TEST(Draws, OneBracketPerUniformWithRedrawsInside) {
  fake_host::script_uniforms({0.25, 0.0, 1.0, 0.5, 0.75});
  EXPECT_EQ(host::draw_uniform(), 0.25);
  EXPECT_EQ(host::draw_open_uniform(), 0.5) << "0 and 1 are redrawn inside the bracket";
  EXPECT_EQ(fake_host::brackets(), 2);
  EXPECT_EQ(fake_host::draws(), 4);
  EXPECT_EQ(host::draw_uniform_until([](double u) { return u > 0.6; }), 0.75);
  EXPECT_EQ(fake_host::brackets(), 3);
}

TEST(Draws, IndexIsFloorOfUTimesRPlusOneRedrawnOutsideTheRange) {
  fake_host::script_uniforms({0.0 /* gives 1 */, 0.999, 1.0 /* gives r + 1: redrawn */, 0.5});
  EXPECT_EQ(host::draw_index(4), 1);
  EXPECT_EQ(host::draw_index(4), 4);
  EXPECT_EQ(host::draw_index(4), 3);
  EXPECT_EQ(fake_host::brackets(), 3);
  EXPECT_EQ(fake_host::draws(), 4);
}

TEST(DrawBlock, OneBracketForARunOfDrawsSavedWhereverTheCallCanStop) {
  fake_host::script_uniforms({0.25, 0.0, 0.5, 0.75, 0.125});
  {
    host::draw_block block;
    EXPECT_TRUE(fake_host::bracket_open());
    EXPECT_EQ(host::draw_uniform(), 0.25);
    EXPECT_EQ(host::draw_open_uniform(), 0.5);
    {
      host::draw_block inner;  // nested: does nothing
      EXPECT_EQ(host::draw_uniform(), 0.75);
    }
    EXPECT_TRUE(fake_host::bracket_open());
    EXPECT_EQ(fake_host::brackets(), 0);
    // A print and an interrupt check each save the seed first and reopen after (the
    // fake host records a fault for either inside an open bracket).
    host::print("line\n");
    EXPECT_EQ(fake_host::brackets(), 1);
    host::interrupt_poll poll;
    poll.poll_now();
    EXPECT_EQ(fake_host::brackets(), 2);
    EXPECT_TRUE(fake_host::bracket_open());
    EXPECT_EQ(host::draw_uniform(), 0.125);
  }
  EXPECT_FALSE(fake_host::bracket_open());
  EXPECT_EQ(fake_host::brackets(), 3);
  EXPECT_EQ(fake_host::draws(), 5);

  // An interrupt inside a block: the seed is saved before the check and again when the
  // exception leaves the block; nothing is left open.
  fake_host::interrupt_at(1);
  EXPECT_THROW(
      {
        host::draw_block block;
        host::draw_uniform();
        host::interrupt_poll poll;
        poll.poll_now();
      },
      user_interrupt);
  EXPECT_FALSE(fake_host::bracket_open());
  EXPECT_EQ(fake_host::brackets(), 5);

  // A block around no draw at all opens nothing.
  { host::draw_block none(false); }
  EXPECT_EQ(fake_host::brackets(), 5);

  // With the blocks off, every draw takes its own bracket again.
  fake_host::one_bracket_per_draw per_draw;
  {
    host::draw_block block;
    host::draw_uniform();
    host::draw_uniform();
  }
  EXPECT_EQ(fake_host::brackets(), 7);
}

TEST(InterruptPoll, PollNowAsksTheHostAndThrowsWhenInterrupted) {
  host::interrupt_poll poll;
  poll.poll();  // too soon after construction: the host is not asked
  EXPECT_EQ(fake_host::interrupt_checks(), 0);
  fake_host::interrupt_at(2);
  EXPECT_NO_THROW(poll.poll_now());
  EXPECT_THROW(poll.poll_now(), user_interrupt);
}

TEST(ResultFile, ReplacesAnEarlierFileAndReportsAnUnopenableOne) {
  const char* name = "tavik_host_test.out";
  for (const char* text : {"first run, longer\n", "second\n"}) {
    host::result_file f(name);
    ASSERT_TRUE(f.ok());
    std::fputs(text, f.get());
    EXPECT_TRUE(f.close());
  }
  EXPECT_EQ(slurp(name), "second\n");
  std::remove(name);

  host::result_file missing("no_such_directory/x.dat");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(fake_host::output(),
            "Cannot open \"no_such_directory/x.dat\" for writing: nothing was written\n");
}

TEST(EntryGuard, CatchesEverythingAndReleasesOwners) {
  host::run_entry([] {
    offset_vector<double> held(1, 10);
    counting_heap::fail_request(1);
    offset_matrix<int> refused(1, 2, 1, 2);
  });
  EXPECT_EQ(counting_heap::live_blocks(), 0);
  EXPECT_NE(fake_host::take_output().find("allocation failure 1 in imatrix()"), std::string::npos);

  host::run_entry([] { throw user_interrupt{}; });
  EXPECT_EQ(fake_host::take_output(), host::kInterruptedMessage);

  host::run_entry([] { throw 42; });
  EXPECT_EQ(fake_host::take_output(),
            "Internal error: the call was abandoned and nothing was written\n");
}

}  // namespace

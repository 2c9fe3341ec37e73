// A stand-in for R in the native tests: captures console text, serves unif_rand from a
// scripted or seeded stream, counts brackets and draws, and can raise an interrupt.
#ifndef TAVIK_TESTS_FAKE_HOST_H
#define TAVIK_TESTS_FAKE_HOST_H

#include <cstdint>
#include <string>
#include <vector>

namespace fake_host {

// Forgets output, counts, scripts and interrupts; the stream becomes seeded with `seed`.
void reset(std::uint64_t seed = 20261220);

// Everything printed through Rprintf since the last reset or take_output().
const std::string& output();
std::string take_output();

// The next unif_rand values come from `values`, in order, before the seeded stream
// resumes. Scripted values may be anything, 0 and 1 included, to force redraws.
void script_uniforms(const std::vector<double>& values);
// Uniforms scripted but not drawn yet.
std::size_t scripted_left();

// Every value unif_rand returned since the last reset, in order.
const std::vector<double>& drawn();
long draws();      // unif_rand calls
long brackets();   // completed GetRNGstate ... PutRNGstate pairs
// A draw outside a bracket, a nested GetRNGstate, a PutRNGstate without one, and a print
// or an interrupt check while a bracket is open (R could jump there with the seed not
// saved) are recorded here (the test fixture fails on it).
const std::vector<std::string>& bracket_faults();
bool bracket_open();

// The k-th R_CheckUserInterrupt from now (1 = the next) reports an interrupt.
void interrupt_at(long k);
long interrupt_checks();

// While one lives, the library's draw blocks are off and every uniform takes its own
// GetRNGstate/PutRNGstate bracket, so a test can compare the two bracket rules.
class one_bracket_per_draw {
 public:
  one_bracket_per_draw();
  ~one_bracket_per_draw();

 private:
  bool was_;
};

}  // namespace fake_host

#endif

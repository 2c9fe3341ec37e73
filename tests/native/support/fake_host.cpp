// Definitions of the R symbols the library uses, for the native tests.
#include "support/fake_host.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <random>

#include "host/host.h"

namespace {

struct state_t {
  std::string out;
  std::deque<double> script;
  std::mt19937_64 engine{20261220};
  std::vector<double> drawn;
  long draws = 0, brackets = 0;
  bool open = false;
  std::vector<std::string> faults;
  long interrupt_at = 0;  // 0: never
  long checks = 0;
};

state_t& state() {
  static state_t s;
  return s;
}

}  // namespace

namespace fake_host {

void reset(std::uint64_t seed) {
  state() = state_t{};
  state().engine.seed(seed);
}
const std::string& output() { return state().out; }
std::string take_output() {
  std::string s;
  s.swap(state().out);
  return s;
}
void script_uniforms(const std::vector<double>& values) {
  for (double v : values) state().script.push_back(v);
}
std::size_t scripted_left() { return state().script.size(); }
const std::vector<double>& drawn() { return state().drawn; }
long draws() { return state().draws; }
long brackets() { return state().brackets; }
const std::vector<std::string>& bracket_faults() { return state().faults; }
bool bracket_open() { return state().open; }
void interrupt_at(long k) { state().interrupt_at = state().checks + k; }
long interrupt_checks() { return state().checks; }

one_bracket_per_draw::one_bracket_per_draw() : was_(tavik::host::detail::set_draw_blocks(false)) {}
one_bracket_per_draw::~one_bracket_per_draw() { tavik::host::detail::set_draw_blocks(was_); }

}  // namespace fake_host

// The R API as the library sees it. The jump of a real interrupt is modelled by
// R_ToplevelExec returning FALSE when the check inside it finds a pending interrupt.
extern "C" {

// R may jump out of a print or an interrupt check; the seed it keeps is the one saved by
// the last PutRNGstate, so neither may happen while draws are pending in an open bracket.
static void check_saved(const char* what) {
  if (state().open) state().faults.push_back(std::string(what) + " inside an open bracket");
}

void Rprintf(const char* format, ...) {
  check_saved("Rprintf");
  va_list args;
  va_start(args, format);
  char buf[4096];
  int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    state().out.append(buf, n);
  } else {
    std::string big(n + 1, '\0');
    va_start(args, format);
    std::vsnprintf(&big[0], big.size(), format, args);
    va_end(args);
    state().out.append(big.data(), n);
  }
}

void Rvprintf(const char* format, va_list args) {
  check_saved("Rprintf");
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string s(n + 1, '\0');
  std::vsnprintf(&s[0], s.size(), format, args);
  state().out.append(s.data(), n);
}

void GetRNGstate(void) {
  if (state().open) state().faults.push_back("nested GetRNGstate");
  state().open = true;
}

void PutRNGstate(void) {
  if (!state().open) state().faults.push_back("PutRNGstate without GetRNGstate");
  state().open = false;
  ++state().brackets;
}

double unif_rand(void) {
  if (!state().open) state().faults.push_back("unif_rand outside a bracket");
  ++state().draws;
  double u;
  if (!state().script.empty()) {
    u = state().script.front();
    state().script.pop_front();
  } else {
    // 53 random bits, kept strictly inside (0, 1) like R's generators.
    do {
      u = static_cast<double>(state().engine() >> 11) * 0x1.0p-53;
    } while (u <= 0.0);
  }
  state().drawn.push_back(u);
  return u;
}

// Set by R_CheckUserInterrupt, read by R_ToplevelExec: the fake's stand-in for the jump.
static bool g_interrupted = false;

void R_CheckUserInterrupt(void) {
  check_saved("R_CheckUserInterrupt");
  ++state().checks;
  if (state().interrupt_at != 0 && state().checks == state().interrupt_at) g_interrupted = true;
}

int R_ToplevelExec(void (*fun)(void*), void* data) {
  g_interrupted = false;
  fun(data);
  bool ok = !g_interrupted;
  g_interrupted = false;
  return ok ? 1 : 0;
}

}  // extern "C"

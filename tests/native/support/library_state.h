// The library-wide state that outlives a test: the spare normal deviates.
#ifndef TAVIK_TESTS_LIBRARY_STATE_H
#define TAVIK_TESTS_LIBRARY_STATE_H

namespace library_state {

// Leaves both spare deviates empty (gasdev's shared one and Rgasdev's own): a call
// either takes the held deviate or draws a fresh pair and holds its second, so at most
// two calls of each. Draws from the fake host: reset it afterwards.
void empty_spares();

}  // namespace library_state

#endif

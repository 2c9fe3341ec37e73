/*
 * The fake host's draw count shows whether a call left a new spare behind.
 */
#include "support/library_state.h"

#include "support/fake_host.h"
#include "tavik.h"

namespace library_state {

void empty_spares() {
  long before = fake_host::draws();
  gasdev();
  if (fake_host::draws() != before) gasdev();
  // Read again because the gasdev calls may have drawn.
  before = fake_host::draws();
  Rgasdev(0.0, 1.0);
  if (fake_host::draws() != before) Rgasdev(0.0, 1.0);
}

}  // namespace library_state

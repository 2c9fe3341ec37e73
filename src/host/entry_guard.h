// The one boundary between a .C entry and the library: every exception raised inside a
// pipeline stops here, after the owners on the way up have released their arrays.
#ifndef TAVIK_HOST_ENTRY_GUARD_H
#define TAVIK_HOST_ENTRY_GUARD_H

#include <new>

#include "arrays/arrays.h"
#include "host/host.h"

namespace tavik {
namespace host {

template <class Body>
void run_entry(Body&& body) noexcept {
  try {
    body();
  } catch (const abandon_call&) {
    // The allocator has already printed its report.
  } catch (const user_interrupt&) {
    print("%s", kInterruptedMessage);
  } catch (const std::bad_alloc&) {
    print("Out of memory: the call was abandoned and nothing was written\n");
  } catch (...) {
    print("Internal error: the call was abandoned and nothing was written\n");
  }
}

}  // namespace host
}  // namespace tavik

#endif

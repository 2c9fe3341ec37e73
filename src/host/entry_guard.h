// The one boundary between an exported entry and the library. Every exception raised
// inside a pipeline stops here, after the owners on the way up have released their
// arrays, and becomes a reason: the .Call entries hand it to R, the .C entries and the
// exported toolkit functions print the line that says what happened.
#ifndef TAVIK_HOST_ENTRY_GUARD_H
#define TAVIK_HOST_ENTRY_GUARD_H

#include <new>
#include <type_traits>

#include "arrays/arrays.h"
#include "host/host.h"
#include "host/reason.h"

namespace tavik {
namespace host {

// Runs body() and returns its reason (a body returning void is done when it returns),
// or the reason of the exception that stopped it. Prints nothing.
template <class Body>
reason run_guarded(Body&& body) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return reason::done;
    } else {
      return body();
    }
  } catch (const abandon_call&) {
    return reason::allocation_failure;
  } catch (const user_interrupt&) {
    return reason::interrupted;
  } catch (const std::bad_alloc&) {
    return reason::out_of_memory;
  } catch (...) {
    return reason::internal_error;
  }
}

// The console line of a reason that nobody printed on the way up: an allocation failure
// has its allocator's report already, the threshold and engine refusals their own lines.
inline void report_unprinted(reason r) {
  switch (r) {
    case reason::interrupted:
      print("%s", kInterruptedMessage);
      break;
    case reason::out_of_memory:
      print("Out of memory: the call was abandoned and nothing was written\n");
      break;
    case reason::internal_error:
      print("Internal error: the call was abandoned and nothing was written\n");
      break;
    default:
      break;
  }
}

// The guard of the .C entries and of exported functions that return no reason.
template <class Body>
reason run_entry(Body&& body) noexcept {
  const reason r = run_guarded(static_cast<Body&&>(body));
  report_unprinted(r);
  return r;
}

}  // namespace host
}  // namespace tavik

#endif

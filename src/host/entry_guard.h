// The one boundary between an exported entry and the library. Every exception raised
// inside a pipeline stops here, after the owners on the way up have released their
// arrays, and becomes a reason: the .Call entries hand it to R, the .C entries and the
// exported toolkit functions print the line that says what happened.
#ifndef TAVIK_HOST_ENTRY_GUARD_H
#define TAVIK_HOST_ENTRY_GUARD_H

#include <new>
#include <type_traits>

#include "host/unwinding.h"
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

// The guard of an exported function that returns a value (the toolkit's, the random
// module's, the empirical nulls'): body()'s value, or, when an exception stopped it (after
// the line run_entry prints for it), fallback()'s, which also leaves the outputs in the
// state the header documents for a failure.
template <class Body, class Fallback>
auto run_exported(Body&& body, Fallback&& fallback) noexcept {
  using value_type = decltype(body());
  if constexpr (std::is_void_v<value_type>) {
    if (run_entry(static_cast<Body&&>(body)) != reason::done) fallback();
  } else {
    value_type value{};
    if (run_entry([&] { value = body(); }) != reason::done) return static_cast<value_type>(fallback());
    return value;
  }
}

}  // namespace host
}  // namespace tavik

#endif

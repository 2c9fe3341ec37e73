// The two exceptions by which a call unwinds, released owner by owner up to its guard
// (host/entry_guard.h): a failed allocation after its report, and a user interrupt.
#ifndef TAVIK_HOST_UNWINDING_H
#define TAVIK_HOST_UNWINDING_H

namespace tavik {

// Thrown by an owner after a failed allocation has printed its report; the entry's
// guard catches it, the owners release what they hold, and nothing is written.
struct abandon_call {};

// Thrown when the user asked to interrupt a long loop (see host/host.h).
struct user_interrupt {};

}  // namespace tavik

#endif  // TAVIK_HOST_UNWINDING_H

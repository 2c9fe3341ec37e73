// Why a pipeline stopped, as a value: the .C entries turn it into their console lines
// and files, the .Call entries into R values and conditions. Nothing here prints.
#ifndef TAVIK_HOST_REASON_H
#define TAVIK_HOST_REASON_H

namespace tavik {
namespace host {

enum class reason {
  done,                // every stage ran; for a screened stage, a cut was found
  too_small,           // the q-value threshold is not above the table's last q-value
  too_big,             // the q-value scan reached the first row
  no_mixture,          // no fitted mixture had a usable criterion
  refused,             // arguments outside what the routine accepts
  allocation_failure,  // an owner could not get its block (the allocator printed its report)
  out_of_memory,       // std::bad_alloc from the standard library (nothing printed)
  interrupted,         // the user asked to stop
  write_failed,        // a result file could not be opened or written (.C entries only)
  internal_error,      // any other exception
};

// The code handed to R for each reason (R/native.R names them in the same order).
inline int reason_code(reason r) { return static_cast<int>(r); }

}  // namespace host
}  // namespace tavik

#endif

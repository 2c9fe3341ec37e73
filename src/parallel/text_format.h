// Fast printf-equivalent conversions for the chunked writer of result files: the bytes
// of "%d" and "%g", formed without the stdio machinery.
#ifndef TAVIK_PARALLEL_TEXT_FORMAT_H
#define TAVIK_PARALLEL_TEXT_FORMAT_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace tavik {
namespace parallel {

// The characters of printf("%d", v) at out; returns their count (at most 11).
inline int append_int(char* out, int v) {
  const std::to_chars_result r = std::to_chars(out, out + 11, v);
  return static_cast<int>(r.ptr - out);
}

// The characters of printf("%g", v) at out (room for 16); returns their count (at most
// 13). For a finite v, to_chars in general form with precision 6 is defined as printf's
// %.6g in the C locale, which is %g; infinities and NaN take printf's own spelling.
inline int append_g(char* out, double v) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  if (std::isfinite(v)) {
    const std::to_chars_result r = std::to_chars(out, out + 16, v, std::chars_format::general, 6);
    return static_cast<int>(r.ptr - out);
  }
#endif
  return std::snprintf(out, 16, "%g", v);
}

}  // namespace parallel
}  // namespace tavik

#endif

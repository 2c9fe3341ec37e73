// The tables of the bit-identity sweeps (every thread count, every case) run whole in the
// plain build, where they are cheap. Under AddressSanitizer, which slows their loops
// about tenfold, each sweep runs the slice its test names beside the full table: one that
// keeps the paths the sanitizers look at (the serial loop, an uneven split of the work,
// the largest case). TAVIK_FULL_SWEEPS=1 runs the full tables there too.
#ifndef TAVIK_TESTS_SWEEP_TABLES_H
#define TAVIK_TESTS_SWEEP_TABLES_H

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TAVIK_TESTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVIK_TESTS_SANITIZED 1
#endif
#endif

namespace sweep_tables {

inline bool sliced() {
#ifdef TAVIK_TESTS_SANITIZED
  const char* full = std::getenv("TAVIK_FULL_SWEEPS");
  return full == nullptr || std::strcmp(full, "1") != 0;
#else
  return false;
#endif
}

template <class T>
std::vector<T> pick(std::initializer_list<T> full, std::initializer_list<T> slice) {
  return sliced() ? std::vector<T>(slice) : std::vector<T>(full);
}

}  // namespace sweep_tables

#endif

// One-based arrays for the library's own work: the allocation primitives behind the
// exported family, and the owners that algorithm code uses instead of raw pointers.
// A vector over nl..nh is one heap block handed out moved back by nl; a matrix is a
// block of row pointers plus one block per row, rows requested in ascending order.
#ifndef TAVIK_ARRAYS_ARRAYS_H
#define TAVIK_ARRAYS_ARRAYS_H

#include <cstddef>

#include "host/unwinding.h"  // abandon_call, thrown by the owners

namespace tavik {

namespace detail {

// The process heap as the allocators see it. Production code forwards to malloc and
// free; the native tests link a counting replacement that can fail the k-th request.
void* heap_request(std::size_t bytes);
void heap_release(void* block);

// Blocks from this size on are backed by transparent huge pages where the system offers
// them on request: a fresh block of a pair stage (hundreds of MB) is otherwise first
// touched one 4 KB page at a time by all the workers at once, and their page faults
// queue on the process's page-table lock.
constexpr std::size_t kHugePageAdviceBytes = std::size_t(4) << 20;
// Asks the kernel to back the whole 2 MB pages inside [block, block + bytes) with huge
// pages when bytes >= kHugePageAdviceBytes; returns whether the advice was given. The
// contents, the size and the ownership of the block are unchanged (the advice only picks
// the size of the physical pages behind it); nothing happens to memory outside the block,
// nor where the system has no such advice, and a refusal is ignored.
bool advise_huge_pages(void* block, std::size_t bytes);

// Element count of the range lo..hi; an empty or reversed range holds nothing.
inline std::size_t range_count(int lo, int hi) {
  return hi >= lo ? static_cast<std::size_t>(static_cast<long long>(hi) - lo + 1) : 0;
}

// One block of exactly hi - lo + 1 elements, moved back by lo. On failure the
// three-line report with `message` is printed and nullptr returned.
template <class T>
T* allocate_vector(int lo, int hi, const char* message);

template <class T>
void release_vector(T* v, int lo) {
  if (v) heap_release(v + lo);
}

// A pointer block over nrl..nrh, then the rows in ascending order. A failed pointer
// block reports `block_message` and returns nullptr; a failed row reports
// `row_message` and the remaining rows are still requested. `complete` tells the
// caller whether every row was obtained (failed rows hold nullptr).
template <class T>
T** allocate_matrix(int nrl, int nrh, int ncl, int nch, const char* block_message,
                    const char* row_message, bool* complete);

// Rows from nrh down to nrl (skipping rows that were never obtained), then the block.
template <class T>
void release_matrix(T** m, int nrl, int nrh, int ncl) {
  if (!m) return;
  for (int i = nrh; i >= nrl; --i)
    if (m[i]) heap_release(m[i] + ncl);
  heap_release(m + nrl);
}

// The kind names used in the failure reports, so that an owner of doubles reports
// exactly what dvector()/dmatrix() would.
template <class T> struct array_kind;
template <> struct array_kind<float> {
  static constexpr const char* vector_message = "allocation failure in vector()";
  static constexpr const char* block_message = "allocation failure 1 in matrix()";
  static constexpr const char* row_message = "allocation failure 2 in matrix()";
};
template <> struct array_kind<double> {
  static constexpr const char* vector_message = "allocation failure in dvector()";
  static constexpr const char* block_message = "allocation failure 1 in dmatrix()";
  static constexpr const char* row_message = "allocation failure 2 in dmatrix()";
};
template <> struct array_kind<int> {
  static constexpr const char* vector_message = "allocation failure in ivector()";
  static constexpr const char* block_message = "allocation failure 1 in imatrix()";
  static constexpr const char* row_message = "allocation failure 2 in imatrix()";
};

}  // namespace detail

// Owns v[nl..nh]; v[nl] is the first element. Allocates through the same primitive as
// the exported family, so a failure prints that family's report; then abandon_call.
template <class T>
class offset_vector {
 public:
  offset_vector(int nl, int nh) : nl_(nl), nh_(nh) {
    p_ = detail::allocate_vector<T>(nl, nh, detail::array_kind<T>::vector_message);
    if (!p_) throw abandon_call{};
  }
  ~offset_vector() { detail::release_vector(p_, nl_); }
  offset_vector(const offset_vector&) = delete;
  offset_vector& operator=(const offset_vector&) = delete;

  T* get() const { return p_; }  // the one-based pointer the toolkit expects
  T& operator[](int i) const { return p_[i]; }
  int low() const { return nl_; }
  int high() const { return nh_; }

 private:
  int nl_, nh_;
  T* p_;
};

// Owns m[nrl..nrh][ncl..nch] in the row-per-block layout.
template <class T>
class offset_matrix {
 public:
  offset_matrix(int nrl, int nrh, int ncl, int nch) : nrl_(nrl), nrh_(nrh), ncl_(ncl), nch_(nch) {
    bool complete = false;
    m_ = detail::allocate_matrix<T>(nrl, nrh, ncl, nch, detail::array_kind<T>::block_message,
                                    detail::array_kind<T>::row_message, &complete);
    if (!complete) {
      detail::release_matrix(m_, nrl_, nrh_, ncl_);
      throw abandon_call{};
    }
  }
  ~offset_matrix() { detail::release_matrix(m_, nrl_, nrh_, ncl_); }
  offset_matrix(const offset_matrix&) = delete;
  offset_matrix& operator=(const offset_matrix&) = delete;

  T** get() const { return m_; }
  T* operator[](int i) const { return m_[i]; }
  int row_low() const { return nrl_; }
  int row_high() const { return nrh_; }
  int col_low() const { return ncl_; }
  int col_high() const { return nch_; }

 private:
  int nrl_, nrh_, ncl_, nch_;
  T** m_;
};

}  // namespace tavik

#endif

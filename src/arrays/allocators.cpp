// The exported one-based allocator family, its release functions and nrerror.
// Layout: a vector is one block of exactly nh - nl + 1 elements moved back by nl; a
// matrix is a row-pointer block plus one block per row, rows requested from nrl upwards
// and released from nrh down, the pointer block last.
#include "arrays/arrays.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace detail {

// Trims the block to the whole 2 MB pages inside it before calling madvise, so memory shared with
// neighbouring allocations is never advised. A false return only means that no advice took effect;
// the block is usable either way.
bool advise_huge_pages(void* block, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The PMD-sized pages of x86-64 and of 4 KB-page arm64; elsewhere the advice is
  // merely given on a coarser grid than the system's, which is still safe.
  constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
  if (!block || bytes < kHugePageAdviceBytes) return false;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block);
  // The start is rounded up and the end down. A 4 MB block starting at address 1 MB ends at 5 MB,
  // giving first = 2 MB and last = 4 MB, so one huge page is advised.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // A block that passes the 4 MB threshold always spans at least one whole 2 MB page; this test
  // starts to matter if the threshold is lowered.
  if (first >= last) return false;
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
#else
  (void)block;
  (void)bytes;
  return false;
#endif
}

template <class T>
T* allocate_vector(int lo, int hi, const char* message) {
  T* block = static_cast<T*>(heap_request(range_count(lo, hi) * sizeof(T)));
  // Null has to be caught before the shift below: block - lo would turn it into a non-null pointer
  // that callers and release_vector take for a real vector.
  if (!block) {
    nrerror(message);
    return nullptr;
  }
  // With lo = 1 the result is block - 1, so index 1 reaches the first element. release_vector adds
  // lo back, so it must be given the same lower bound.
  return block - lo;
}

template <class T>
T** allocate_matrix(int nrl, int nrh, int ncl, int nch, const char* block_message,
                    const char* row_message, bool* complete) {
  *complete = false;
  T** rows = static_cast<T**>(heap_request(range_count(nrl, nrh) * sizeof(T*)));
  if (!rows) {
    nrerror(block_message);
    return nullptr;
  }
  rows -= nrl;
  bool all = true;
  const std::size_t row_bytes = range_count(ncl, nch) * sizeof(T);
  for (int i = nrl; i <= nrh; ++i) {
    T* row = static_cast<T*>(heap_request(row_bytes));
    if (!row) {
      nrerror(row_message);
      all = false;
      // Stored without the ncl shift, so that release_matrix recognises the missing row and skips
      // it.
      rows[i] = nullptr;
      continue;
    }
    rows[i] = row - ncl;
  }
  *complete = all;
  return rows;
}

// The template bodies are in this source file and the header only declares them, so another
// element type needs its own instantiation here to link.
template float* allocate_vector<float>(int, int, const char*);
template double* allocate_vector<double>(int, int, const char*);
template int* allocate_vector<int>(int, int, const char*);
template float** allocate_matrix<float>(int, int, int, int, const char*, const char*, bool*);
template double** allocate_matrix<double>(int, int, int, int, const char*, const char*, bool*);
template int** allocate_matrix<int>(int, int, int, int, const char*, const char*, bool*);

namespace {

template <class T>
T** exported_matrix(int nrl, int nrh, int ncl, int nch) {
  bool complete = false;
  T** m = allocate_matrix<T>(nrl, nrh, ncl, nch, array_kind<T>::block_message,
                             array_kind<T>::row_message, &complete);
  // Covers both failures: m is null if the pointer block failed, which release_matrix ignores;
  // otherwise the rows that were obtained are freed along with the block.
  if (!complete) {
    // The caller cannot tell which rows exist, so an incomplete matrix is not handed out.
    release_matrix(m, nrl, nrh, ncl);
    return nullptr;
  }
  return m;
}

// Allocates row pointers only, for views over elements that belong to someone else. A negative row
// count is treated as zero.
template <class T>
T** row_view(int rows, int nrl, const char* message) {
  T** block = static_cast<T**>(heap_request(static_cast<std::size_t>(rows > 0 ? rows : 0) *
                                            sizeof(T*)));
  if (!block) {
    nrerror(message);
    return nullptr;
  }
  return block - nrl;
}

}  // namespace
}  // namespace detail
}  // namespace tavik

using namespace tavik::detail;

extern "C" {

float* vector(int nl, int nh) { return allocate_vector<float>(nl, nh, array_kind<float>::vector_message); }
int* ivector(int nl, int nh) { return allocate_vector<int>(nl, nh, array_kind<int>::vector_message); }
double* dvector(int nl, int nh) { return allocate_vector<double>(nl, nh, array_kind<double>::vector_message); }

float** matrix(int nrl, int nrh, int ncl, int nch) { return exported_matrix<float>(nrl, nrh, ncl, nch); }
double** dmatrix(int nrl, int nrh, int ncl, int nch) { return exported_matrix<double>(nrl, nrh, ncl, nch); }
int** imatrix(int nrl, int nrh, int ncl, int nch) { return exported_matrix<int>(nrl, nrh, ncl, nch); }

float** submatrix(float** a, int oldrl, int oldrh, int oldcl, int /*oldch*/, int newrl, int newcl) {
  const int rows = oldrh - oldrl + 1;
  float** m = row_view<float>(rows, newrl, "allocation failure in submatrix()");
  if (!m) return nullptr;
  // With oldcl = 3 and newcl = 1 each row pointer moves by 2, so m[newrl][1] is a[oldrl][3]. No
  // elements are copied: writes show through in a, whose rows must outlive the view.
  for (int k = 0; k < rows; ++k) m[newrl + k] = a[oldrl + k] + (oldcl - newcl);
  return m;
}

float** convert_matrix(float* a, int nrl, int nrh, int ncl, int nch) {
  const int rows = nrh - nrl + 1;
  const int ncol = nch - ncl + 1;
  float** m = row_view<float>(rows, nrl, "allocation failure in convert_matrix()");
  if (!m) return nullptr;
  // Treats a as contiguous rows of ncol elements. With nrl = ncl = 1 and ncol = 3, m[2] is a + 3 -
  // 1, so m[2][1] is a[3]. The widening keeps k * ncol from overflowing int.
  for (int k = 0; k < rows; ++k) m[nrl + k] = a + static_cast<long long>(k) * ncol - ncl;
  return m;
}

void free_vector(float* v, int nl) { release_vector(v, nl); }
void free_ivector(int* v, int nl) { release_vector(v, nl); }
void free_dvector(double* v, int nl) { release_vector(v, nl); }

void free_matrix(float** m, int nrl, int nrh, int ncl) { release_matrix(m, nrl, nrh, ncl); }
void free_dmatrix(double** m, int nrl, int nrh, int ncl) { release_matrix(m, nrl, nrh, ncl); }
void free_imatrix(int** m, int nrl, int nrh, int ncl) { release_matrix(m, nrl, nrh, ncl); }

// Frees the pointer block alone, since the rows still belong to the source matrix; nrl must be the
// newrl given to submatrix.
void free_submatrix(float** b, int nrl) {
  if (b) heap_release(b + nrl);
}
void free_convert_matrix(float** b, int nrl) {
  if (b) heap_release(b + nrl);
}

// Control returns to the caller after the report, which is why the allocators follow each call
// with their own failure handling.
int nrerror(const char* error_text) {
  tavik::host::print("Numerical Recipes run-time error...\n");
  tavik::host::print("%s\n", error_text);
  tavik::host::print("...now exiting to system...\n");
  return 0;
}

}  // extern "C"

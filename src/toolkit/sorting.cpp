// Index heapsort of double and int keys, the scatter back through an index, and small
// one-based vector summaries. The heapsort is the classical index form (Williams'
// heap with Floyd's construction, as in Numerical Recipes' indexx): ties leave it in
// heap order, so the procedure is kept step for step. Nothing exported allocates.
// Also the library's sample sort for long key arrays (toolkit/sorting.h): splitters from
// a regular sample, every key counted and scattered into its class between or on a
// splitter, then the classes between splitters sorted on worker threads.
#include "toolkit/sorting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "arrays/arrays.h"
#include "parallel/parallel.h"
#include "tavik.h"

namespace {

// The key value a sift carries: double for both key types, so the int version compares
// its pivot as a double while the children are still compared as ints.
template <class Key>
void index_heapsort(int n, const Key* key, int* index) {
  if (n <= 0) return;
  for (int j = 1; j <= n; ++j) index[j] = j;
  // A single key is already in order; the heap loop below assumes two.
  if (n == 1) return;
  int l = (n >> 1) + 1;
  int r = n;
  for (;;) {
    int t;
    double q;
    if (l > 1) {
      --l;
      t = index[l];
      q = key[t];
    } else {
      t = index[r];
      q = key[t];
      index[r] = index[1];
      if (--r == 1) {
        index[1] = t;
        return;
      }
    }
    int i = l;
    int j = l + l;
    while (j <= r) {
      // Strict tests: a tie (or a NaN) keeps the left child and stops the sift.
      if (j < r && key[index[j]] < key[index[j + 1]]) ++j;
      if (q < key[index[j]]) {
        index[i] = index[j];
        i = j;
        // Continue only while 2j <= r, tested as j <= r - j: once n passes 2^30 the
        // doubled j itself would overflow an int and the loop would read below index[1].
        if (j > r - j) break;
        j += j;
      } else {
        break;
      }
    }
    index[i] = t;
  }
}

template <class T>
void scatter(int n, const int* index, const T* src, T* dst) {
  for (int j = 1; j <= n; ++j) dst[index[j]] = src[j];
}

template <class T>
T largest(const T* x, int n) {
  T m = x[1];
  for (int i = 2; i <= n; ++i)
    if (x[i] > m) m = x[i];
  return m;
}

template <class T>
T smallest(const T* x, int n) {
  T m = x[1];
  for (int i = 2; i <= n; ++i)
    if (x[i] < m) m = x[i];
  return m;
}

template <class T>
int first_largest_position(const T* x, int n) {
  int k = 1;
  T m = x[1];
  for (int i = 2; i <= n; ++i)
    if (x[i] > m) {
      m = x[i];
      k = i;
    }
  return k;
}

}  // namespace

namespace tavik {
namespace toolkit {

namespace {

// Below this many keys one introsort on the calling thread is quickest.
constexpr int kSampleSortFrom = 1 << 17;
// About this many keys per class, at most this many splitters, and sample keys per
// splitter: with 16 sample keys per class the largest class stays near twice the mean.
constexpr int kKeysPerClass = 1 << 15;
constexpr int kMostSplitters = 4095;
constexpr int kOversample = 16;
// Keys per chunk of the counting and scattering passes.
constexpr std::int64_t kScatterChunk = 1 << 20;

struct keyed {
  double key;
  int position;
};

inline bool before(const keyed& a, const keyed& b) {
  return a.key < b.key || (!(b.key < a.key) && a.position < b.position);
}

}  // namespace

void ascending_index_order(int n, const double* key, int* index, host::interrupt_poll* interrupt) {
  if (n <= 0) return;
  auto poll = [interrupt] {
    if (interrupt) interrupt->poll();
  };
  auto less = [key](int a, int b) { return key[a] < key[b] || (!(key[b] < key[a]) && a < b); };
  if (n < kSampleSortFrom) {
    for (int k = 1; k <= n; ++k) index[k] = k;
    std::sort(index + 1, index + n + 1, less);
    return;
  }

  // Splitters: every (kOversample)-th key of a regular sample, sorted, duplicates dropped.
  int wanted = n / kKeysPerClass;
  if (wanted > kMostSplitters + 1) wanted = kMostSplitters + 1;
  const int samples = wanted * kOversample;
  offset_vector<double> sample(1, samples), splitter(1, wanted);
  for (int s = 1; s <= samples; ++s)
    sample[s] = key[1 + static_cast<std::int64_t>(s - 1) * n / samples];
  std::sort(sample.get() + 1, sample.get() + samples + 1);
  int m = 0;
  for (int b = 1; b < wanted; ++b) {
    const double v = sample[b * kOversample];
    if (m == 0 || splitter[m] < v) splitter[++m] = v;
  }
  // Class 2t (t = 0..m) holds the keys strictly between splitters t and t + 1, class
  // 2t + 1 the keys equal to splitter t + 1, which need no sorting.
  const int classes = 2 * m + 1;
  const double* split = splitter.get() + 1;
  // Classes of the keys first..last, `visit(k, class)` in ascending k. t, the number of
  // splitters below x, comes from a bisection whose steps are selects, not branches,
  // run on 16 keys side by side: the keys come in no order, and one key's steps form a
  // chain of dependent loads that 16 independent chains hide.
  auto for_classes = [split, m, key](int first, int last, auto&& visit) {
    constexpr int kLanes = 16;
    int pos[kLanes];
    for (int k0 = first; k0 <= last; k0 += kLanes) {
      const int lanes = last - k0 + 1 < kLanes ? last - k0 + 1 : kLanes;
      for (int b = 0; b < lanes; ++b) pos[b] = 0;
      for (int len = m; len > 1;) {
        const int half = len / 2;
        for (int b = 0; b < lanes; ++b)
          pos[b] = split[pos[b] + half - 1] < key[k0 + b] ? pos[b] + half : pos[b];
        len -= half;
      }
      for (int b = 0; b < lanes; ++b) {
        const double x = key[k0 + b];
        const int t = pos[b] + (split[pos[b]] < x ? 1 : 0);
        visit(k0 + b, t < m && !(x < split[t]) ? 2 * t + 1 : 2 * t);
      }
    }
  };

  // Counts per chunk and class, then each chunk's first slot in each class: classes in
  // ascending order, chunks in ascending order within a class, so that every class
  // receives its keys in ascending position.
  const int chunks = parallel::chunks_of(n, kScatterChunk);
  const std::int64_t cells = static_cast<std::int64_t>(chunks) * classes;
  offset_vector<int> cursor(0, static_cast<int>(cells - 1));
  offset_vector<int> class_begin(0, classes);
  auto chunk_range = [n](int c, int* first, int* last) {
    *first = static_cast<int>(c * kScatterChunk + 1);
    *last = static_cast<int>(std::min<std::int64_t>(n, (c + 1) * kScatterChunk));
  };
  parallel::for_chunks(
      chunks,
      [&](int c, int) {
        int* count = cursor.get() + static_cast<std::int64_t>(c) * classes;
        for (int b = 0; b < classes; ++b) count[b] = 0;
        int first, last;
        chunk_range(c, &first, &last);
        for_classes(first, last, [count](int, int b) { ++count[b]; });
      },
      poll);
  int next = 1;
  int largest = 0;
  for (int b = 0; b < classes; ++b) {
    class_begin[b] = next;
    for (int c = 0; c < chunks; ++c) {
      int& cell = cursor[static_cast<std::int64_t>(c) * classes + b];
      const int count = cell;
      cell = next;
      next += count;
    }
    if (b % 2 == 0 && next - class_begin[b] > largest) largest = next - class_begin[b];
  }
  class_begin[classes] = next;
  parallel::for_chunks(
      chunks,
      [&](int c, int) {
        int* slot = cursor.get() + static_cast<std::int64_t>(c) * classes;
        int first, last;
        chunk_range(c, &first, &last);
        for_classes(first, last, [slot, index](int k, int b) { index[slot[b]++] = k; });
      },
      poll);

  // The classes between splitters, each by its (key, position) pairs in a buffer of the
  // worker's own; a class larger than the buffer (a sample that misjudged the keys) is
  // sorted in place through the index instead, which is slower but as exact.
  // The buffers stay below 2 bytes per key whatever the thread count.
  const int workers = parallel::workers_for(m + 1);
  const int room = std::max(1, std::min(largest, std::min(8 * (n / wanted), n / (8 * workers))));
  const std::int64_t doubles = 2 * static_cast<std::int64_t>(room) * workers;
  offset_vector<double> buffers(0, static_cast<int>(doubles) - 1);  // at most n/4 doubles
  parallel::for_chunks(
      m + 1,
      [&](int t, int worker) {
        int* first = index + class_begin[2 * t];
        int* last = index + class_begin[2 * t + 1];
        const int size = static_cast<int>(last - first);
        if (size < 2) return;
        if (size > room) {
          std::sort(first, last, less);
          return;
        }
        keyed* pairs =
            reinterpret_cast<keyed*>(buffers.get()) + static_cast<std::int64_t>(room) * worker;
        for (int s = 0; s < size; ++s) pairs[s] = keyed{key[first[s]], first[s]};
        std::sort(pairs, pairs + size, before);
        for (int s = 0; s < size; ++s) first[s] = pairs[s].position;
      },
      poll, workers);
}

}  // namespace toolkit
}  // namespace tavik

extern "C" {

void indexx(int n, const double* key, int* index) { index_heapsort(n, key, index); }

void indexx_integer(int n, const int* key, int* index) { index_heapsort(n, key, index); }

void indexx_convert_double(int n, const int* index, const double* src, double* dst) {
  scatter(n, index, src, dst);
}

void indexx_convert_integer(int n, const int* index, const int* src, int* dst) {
  scatter(n, index, src, dst);
}

double dmaximum(const double* x, int n) { return largest(x, n); }

double maxvector(const double* x, int n) { return largest(x, n); }

double minvector(const double* x, int n) { return smallest(x, n); }

int dmaxclass(const double* x, int n) { return first_largest_position(x, n); }

int imaximum(const int* x, int n) { return largest(x, n); }

int iminimum(const int* x, int n) { return smallest(x, n); }

int imaxclass(const int* x, int n) { return first_largest_position(x, n); }

void iminmax(const int* x, int n, int* lo, int* hi) {
  *lo = x[1];
  *hi = x[1];
  for (int i = 2; i <= n; ++i) {
    if (x[i] < *lo)
      *lo = x[i];
    else if (x[i] > *hi)
      *hi = x[i];
  }
}

double sample_variance(const double* x, int n) {
  double sum = 0.0, squares = 0.0;
  for (int i = 1; i <= n; ++i) {
    sum += x[i];
    squares += x[i] * x[i];
  }
  const double m = sum / n;
  return (squares - m * (n * m)) / (n - 1);
}

double correlation(const double* x, const double* y, int n) {
  double sx = 0.0, sy = 0.0, sxx = 0.0, syy = 0.0;
  for (int i = 1; i <= n; ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    syy += y[i] * y[i];
  }
  const double mx = sx / n;
  const double my = sy / n;
  // A constant vector has no correlation to speak of: 0 rather than 0/0.
  const double vx = (sxx - n * (mx * mx)) / (n - 1);
  if (vx <= 0.0) return 0.0;
  const double vy = (syy - n * (my * my)) / (n - 1);
  if (vy <= 0.0) return 0.0;
  double c = 0.0;
  for (int i = 1; i <= n; ++i) c += (x[i] - mx) * (y[i] - my);
  c /= (n - 1);
  return c / std::sqrt(vx * vy);
}

int binary_trans(int a, int n, int* bits) {
  for (int i = 1; i <= n; ++i) bits[i] = 0;
  // Digits that do not fit in n positions are dropped rather than written below bits[1].
  for (int i = n; a > 0 && i >= 1; --i) {
    bits[i] = a % 2;
    a >>= 1;
  }
  return 0;
}

}  // extern "C"

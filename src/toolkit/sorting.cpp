// Index heapsort of double and int keys, the scatter back through an index, and small
// one-based vector summaries. The heapsort is the classical index form (Williams'
// heap with Floyd's construction, as in Numerical Recipes' indexx): ties leave it in
// heap order, so the procedure is kept step for step. Nothing exported allocates.
// Also the library's sample sort for long key arrays (toolkit/sorting.h): splitters from
// a regular sample, every key's class (between or on a splitter) found once, the keys
// counted and scattered into their classes in position order, then the classes between
// splitters sorted on worker threads by their order-preserving 64-bit images.
#include "toolkit/sorting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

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
// About this many keys per class, at most this many splitters (2 m + 1 classes then fit
// a 16-bit class number), and sample keys per splitter: with 16 sample keys per class
// the largest class stays near twice the mean, so that a class's sort runs in a
// worker's second-level cache.
constexpr int kKeysPerClass = 1 << 14;
constexpr int kMostSplitters = 16383;
constexpr int kOversample = 16;
// The classification's table: cells of the top 16 bits of a key's image.
constexpr int kCellBits = 16;
constexpr int kCellShift = 64 - kCellBits;
constexpr int kCells = 1 << kCellBits;
// Chunks of the counting and scattering passes: at least this many keys, at most this
// many chunks (the per-chunk class counts stay below 16 MB however many keys).
constexpr std::int64_t kLeastChunk = 1 << 18;
constexpr int kMostChunks = 128;
// Slots of a worker's class buffers; the most buckets of a class's radix pass, 2^13
// counts in a worker's first-level cache; and the longest bucket sorted by insertion.
constexpr int kMostRoom = 1 << 17;
constexpr int kMostBucketBits = 13;
constexpr std::uint32_t kInsertionMost = 24;

// An unsigned image of a double that orders as the double does: negatives have every
// bit flipped, the rest the sign bit set, and -0 is taken as +0 first, so equal keys
// (0 and -0 included) have equal images and x < y exactly when image(x) < image(y).
inline std::uint64_t ordered_image(double x) {
  std::uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  if (u == 0x8000000000000000ull) u = 0;
  const std::uint64_t flip = (0 - (u >> 63)) | 0x8000000000000000ull;
  return u ^ flip;
}


inline int bit_length(std::uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

// A worker's buffers for the sort of one class of at most `room` keys: two of packed
// 64-bit words, the class's positions, and the bucket counts of its radix pass.
struct class_buffers {
  std::uint64_t* a;
  std::uint64_t* b;
  int* position;
  std::uint32_t* count;
};

// Sorts the class first[0..size-1] (positions, ascending, of keys between two
// splitters). Word s is (image - least image) << slot_bits | s: the words are distinct
// and order as (key, position) do, since slot s holds the s-th smallest position.
void sort_class(int* first, int size, const double* key, const class_buffers& w) {
  std::uint64_t* a = w.a;
  int* position = w.position;
  std::uint64_t least = ~0ull, most = 0;
  // The class's keys lie anywhere in the key array, a cache miss each: they are asked
  // for kAhead slots before they are read, so that many misses are in flight at once.
  constexpr int kAhead = 64;
  for (int s = 0; s < size; ++s) {
    if (s + kAhead < size) __builtin_prefetch(key + first[s + kAhead]);
    const int k = first[s];
    position[s] = k;
    const std::uint64_t v = ordered_image(key[k]);
    a[s] = v;
    least = v < least ? v : least;
    most = v > most ? v : most;
  }
  if (least == most) return;  // equal keys, in position order already
  const int slot_bits = bit_length(static_cast<std::uint64_t>(size - 1));
  int key_bits = bit_length(most - least);
  // A class reaching across zero or over many binades has more image bits than a word
  // holds beside the slot: its words keep the top bits of the image range alone, and
  // the runs of words that tie on those bits are put in order afterwards.
  const int drop = key_bits + slot_bits > 64 ? key_bits + slot_bits - 64 : 0;
  key_bits -= drop;
  // One pass on the top bucket_bits of the key bits, into buckets of a few words on
  // average; then each bucket by insertion (by introsort when it is long, as a bucket of
  // heavily tied keys is). The words are distinct, so any sort of them gives the order.
  const int bucket_bits =
      std::min(key_bits, std::max(1, std::min(kMostBucketBits, bit_length(size) - 1)));
  const int shift = slot_bits + key_bits - bucket_bits;
  const int buckets = 1 << bucket_bits;
  std::uint32_t* count = w.count;
  std::fill(count, count + buckets, 0u);
  for (int s = 0; s < size; ++s) {
    const std::uint64_t v =
        (((a[s] - least) >> drop) << slot_bits) | static_cast<std::uint64_t>(s);
    a[s] = v;
    ++count[v >> shift];
  }
  std::uint32_t next = 0;
  for (int d = 0; d < buckets; ++d) {
    const std::uint32_t here = count[d];
    count[d] = next;
    next += here;
  }
  std::uint64_t* b = w.b;
  for (int s = 0; s < size; ++s) {
    const std::uint64_t v = a[s];
    b[count[v >> shift]++] = v;
  }
  // count[d] is now the end of bucket d.
  std::uint32_t begin = 0;
  for (int d = 0; d < buckets; ++d) {
    const std::uint32_t end = count[d];
    if (end - begin > kInsertionMost) {
      std::sort(b + begin, b + end);
    } else {
      for (std::uint32_t i = begin + 1; i < end; ++i) {
        const std::uint64_t v = b[i];
        std::uint32_t j = i;
        for (; j > begin && b[j - 1] > v; --j) b[j] = b[j - 1];
        b[j] = v;
      }
    }
    begin = end;
  }
  const std::uint64_t slot = (1ull << slot_bits) - 1;
  if (drop > 0) {
    // Words equal in their key bits: ordered by the whole image, then by slot.
    auto full = [&](std::uint64_t v) { return ordered_image(key[position[v & slot]]); };
    auto word_less = [&](std::uint64_t v, std::uint64_t u) {
      const std::uint64_t x = full(v), y = full(u);
      return x < y || (x == y && (v & slot) < (u & slot));
    };
    for (int i = 0; i < size;) {
      int j = i + 1;
      while (j < size && (b[j] >> slot_bits) == (b[i] >> slot_bits)) ++j;
      if (j - i > 1) std::sort(b + i, b + j, word_less);
      i = j;
    }
  }
  for (int s = 0; s < size; ++s) first[s] = position[b[s] & slot];
}

}  // namespace

void ascending_index_order(int n, const double* key, int* index, host::interrupt_poll* interrupt) {
  if (n <= 0) return;
  auto poll = [interrupt] {
    if (interrupt) interrupt->poll();
  };
  // Images order every double, NaN too, so that no key can break the sort's ordering.
  auto less = [key](int a, int b) {
    const std::uint64_t x = ordered_image(key[a]), y = ordered_image(key[b]);
    return x < y || (x == y && a < b);
  };
  if (n < kSampleSortFrom) {
    for (int k = 1; k <= n; ++k) index[k] = k;
    std::sort(index + 1, index + n + 1, less);
    return;
  }

  // Splitters: every (kOversample)-th key of a regular sample, sorted, duplicates dropped.
  int wanted = n / kKeysPerClass;
  if (wanted > kMostSplitters + 1) wanted = kMostSplitters + 1;
  const int samples = wanted * kOversample;
  // splitter[0] and splitter[m + 1] are -inf and +inf, ends that the bisection below
  // reads but never passes.
  offset_vector<double> sample(1, samples), splitter(0, wanted + 1);
  for (int s = 1; s <= samples; ++s)
    sample[s] = key[1 + static_cast<std::int64_t>(s - 1) * n / samples];
  auto image_less = [](double x, double y) { return ordered_image(x) < ordered_image(y); };
  std::sort(sample.get() + 1, sample.get() + samples + 1, image_less);
  int m = 0;
  for (int b = 1; b < wanted; ++b) {
    const double v = sample[b * kOversample];
    if (m == 0 || image_less(splitter[m], v)) splitter[++m] = v;
  }
  // Class 2t (t = 0..m) holds the keys strictly between splitters t and t + 1, class
  // 2t + 1 the keys equal to splitter t + 1, which need no sorting.
  const int classes = 2 * m + 1;
  splitter[0] = -std::numeric_limits<double>::infinity();
  splitter[m + 1] = std::numeric_limits<double>::infinity();
  const double* split = splitter.get() + 1;
  // below_cell[c]: the splitters whose image has top bits (kCellBits of them) below c.
  // A key in cell c has at least below_cell[c] splitters below it and at most
  // below_cell[c + 1]; bisection only covers the splitters of its own cell, the most
  // of which any cell holds sets the number of steps.
  offset_vector<int> below_cell(0, kCells);
  int cell_most = 0;
  {
    int j = 0;
    for (int c = 0; c <= kCells; ++c) {
      while (j < m && static_cast<int>(ordered_image(split[j]) >> kCellShift) < c) ++j;
      below_cell[c] = j;
      if (c > 0 && below_cell[c] - below_cell[c - 1] > cell_most)
        cell_most = below_cell[c] - below_cell[c - 1];
    }
  }
  int steps = 0;
  while ((1 << steps) < cell_most + 1) ++steps;
  const int* below = below_cell.get();

  // Counts per chunk and class, then each chunk's first slot in each class: classes in
  // ascending order, chunks in ascending order within a class, so that every class
  // receives its keys in ascending position.
  const std::int64_t chunk_keys = std::max<std::int64_t>(
      kLeastChunk, (static_cast<std::int64_t>(n) + kMostChunks - 1) / kMostChunks);
  const int chunks = parallel::chunks_of(n, chunk_keys);
  const std::int64_t cells = static_cast<std::int64_t>(chunks) * classes;
  offset_vector<int> cursor(0, static_cast<int>(cells - 1));
  offset_vector<int> class_begin(0, classes);
  auto chunk_range = [n, chunk_keys](int c, int* first, int* last) {
    *first = static_cast<int>(c * chunk_keys + 1);
    *last = static_cast<int>(std::min<std::int64_t>(n, (c + 1) * chunk_keys));
  };
  int largest = 0;
  {
    // Every key's class, found once and kept (2 bytes a key) for the scatter.
    offset_vector<int> class_store(0, static_cast<int>((static_cast<std::int64_t>(n) + 1) / 2));
    std::uint16_t* class_of = reinterpret_cast<std::uint16_t*>(class_store.get()) - 1;
    tavik::detail::advise_huge_pages(class_of + 1, static_cast<std::size_t>(n) * sizeof(std::uint16_t));
    tavik::detail::advise_huge_pages(index + 1, static_cast<std::size_t>(n) * sizeof(int));
    // t, the number of splitters below x, is the first i in [below[c], below[c + 1]]
    // with split[i] >= x: split[below[c + 1]] lies in a higher cell, or is +inf. Its
    // bisection steps are selects, not branches, run on 16 keys side by side: the keys
    // come in no order, and one key's steps form a chain of dependent loads that 16
    // independent chains hide. A range of one (len 1) stays put, reading split[pos - 1].
    parallel::for_chunks(
        chunks,
        [&](int c, int) {
          int* count = cursor.get() + static_cast<std::int64_t>(c) * classes;
          for (int b = 0; b < classes; ++b) count[b] = 0;
          int first, last;
          chunk_range(c, &first, &last);
          constexpr int kLanes = 16;
          int pos[kLanes], len[kLanes];
          for (int k0 = first; k0 <= last; k0 += kLanes) {
            const int lanes = last - k0 + 1 < kLanes ? last - k0 + 1 : kLanes;
            for (int b = 0; b < lanes; ++b) {
              const int cell = static_cast<int>(ordered_image(key[k0 + b]) >> kCellShift);
              pos[b] = below[cell];
              len[b] = below[cell + 1] - below[cell] + 1;
            }
            for (int step = 0; step < steps; ++step)
              for (int b = 0; b < lanes; ++b) {
                const int half = len[b] >> 1;
                pos[b] = split[pos[b] + half - 1] < key[k0 + b] ? pos[b] + half : pos[b];
                len[b] -= half;
              }
            for (int b = 0; b < lanes; ++b) {
              const double x = key[k0 + b];
              const int t = pos[b];
              const int cls = t < m && !(x < split[t]) ? 2 * t + 1 : 2 * t;
              class_of[k0 + b] = static_cast<std::uint16_t>(cls);
              ++count[cls];
            }
          }
        },
        poll);
    int next = 1;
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
          for (int k = first; k <= last; ++k) index[slot[class_of[k]]++] = k;
        },
        poll);
  }

  // The classes between splitters, each in buffers of the worker's own; a class larger
  // than the buffers (a sample that misjudged the keys) is sorted in place through the
  // index instead, which is slower but as exact.
  const int workers = parallel::workers_for(m + 1);
  const int room = std::max(2, std::min(largest, kMostRoom));
  // Per worker: 2 room words, room positions (half a word each), the bucket counts.
  const std::int64_t words_each = 2 * static_cast<std::int64_t>(room) + (room + 1) / 2 +
                                  (1 << kMostBucketBits) / 2;
  offset_vector<double> buffers(0, static_cast<int>(words_each * workers) - 1);
  parallel::for_chunks(
      m + 1,
      [&](int t, int worker) {
        int* first = index + class_begin[2 * t];
        const int size = class_begin[2 * t + 1] - class_begin[2 * t];
        if (size < 2) return;
        if (size > room) {
          std::sort(first, first + size, less);
          return;
        }
        std::uint64_t* base =
            reinterpret_cast<std::uint64_t*>(buffers.get()) + words_each * worker;
        class_buffers w;
        w.a = base;
        w.b = base + room;
        w.position = reinterpret_cast<int*>(base + 2 * static_cast<std::int64_t>(room));
        w.count = reinterpret_cast<std::uint32_t*>(base + 2 * static_cast<std::int64_t>(room) +
                                                   (room + 1) / 2);
        sort_class(first, size, key, w);
      },
      poll, workers);
}

// Equal normal scores are equal values, so which of two tied pairs takes a sorted
// position changes no sorted score and no score of the subsample; the fast order (ties by
// pair index) serves wherever the keys are numbers. A NaN, which no ordering places,
// takes the place indexx's own procedure gives it, so there the heap sort stays.
void ascending_order(int n, const double* key, int* index, host::interrupt_poll* interrupt) {
  for (int k = 1; k <= n; ++k)
    if (std::isnan(key[k])) {
      indexx(n, key, index);
      return;
    }
  ascending_index_order(n, key, index, interrupt);
}

int stratum_width(std::int64_t count) {
  return static_cast<int>(std::ceil(static_cast<double>(count) / 100000.0));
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

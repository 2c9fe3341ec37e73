// Index heapsort of double and int keys, the scatter back through an index, and small
// one-based vector summaries. The heapsort is the classical index form (Williams'
// heap with Floyd's construction, as in Numerical Recipes' indexx): ties leave it in
// heap order, so the procedure is kept step for step. Nothing here allocates.
#include <cmath>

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

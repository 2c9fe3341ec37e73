// Random permutations and subsets of 1..n: random_order, permut_sample, subset_sample.
// The j-th value drawn is the k-th smallest value not drawn yet, k = floor(u*r) + 1 over
// the r values left; the undrawn set is a Fenwick tree of 0/1 counts, so finding and
// removing the k-th smallest costs O(log n) instead of shifting a sorted list.
#include "random/permutations.h"

#include "arrays/arrays.h"
#include "host/host.h"
#include "tavik.h"

namespace tavik {
namespace random {
namespace {

// Counts of undrawn values over 1..n: node i covers (i - lowbit(i), i].
class undrawn_values {
 public:
  explicit undrawn_values(int n) : n_(n), count_(1, n) {
    for (int i = 1; i <= n; ++i) count_[i] = i & -i;  // every value present
    top_ = 1;
    while (top_ <= n / 2) top_ *= 2;
  }

  // Finds the k-th smallest undrawn value (1 <= k <= number left) and removes it.
  int take(int k) {
    int pos = 0;
    for (int step = top_; step > 0; step /= 2) {
      const int next = pos + step;
      if (next <= n_ && count_[next] < k) {
        pos = next;
        k -= count_[next];
      }
    }
    const int value = pos + 1;
    for (int i = value;; i += i & -i) {
      --count_[i];
      if (i > n_ - (i & -i)) break;  // no parent inside 1..n (and no int overflow)
    }
    return value;
  }

  // Writes the undrawn values in ascending order to out[1..]. Turns the tree back into
  // its 0/1 point counts first (a parent is i + lowbit(i); descending i subtracts each
  // node from its parent before the node itself is converted), so it is the last use.
  void write_rest(int* out) {
    for (int i = n_; i >= 1; --i) {
      if (i <= n_ - (i & -i)) count_[i + (i & -i)] -= count_[i];
    }
    int j = 0;
    for (int v = 1; v <= n_; ++v)
      if (count_[v]) out[++j] = v;
  }

 private:
  int n_;
  int top_;  // the largest power of two not above n
  offset_vector<int> count_;
};

}  // namespace

int random_order(int* out, int n) {
  if (n <= 0) return 0;
  undrawn_values list(n);
  for (int j = 1; j <= n; ++j) out[j] = list.take(host::draw_index(n - j + 1));
  return 0;
}

int permut_sample(int* out, int n) { return random_order(out, n); }

int subset_sample(int* chosen, int* rest, int m, int n) {
  if (m < 0 || n < 0 || m > n || n == 0) return 0;
  undrawn_values list(n);
  for (int j = 1; j <= m; ++j) chosen[j] = list.take(host::draw_index(n - j + 1));
  if (n - m > 0) list.write_rest(rest);
  return 0;
}

}  // namespace random
}  // namespace tavik

// The exported shells: after a failed allocation (already reported) nothing was drawn
// or written, and 0 is returned as always.
extern "C" int random_order(int* out, int n) {
  try {
    return tavik::random::random_order(out, n);
  } catch (const tavik::abandon_call&) {
    return 0;
  }
}

extern "C" int permut_sample(int* out, int n) {
  try {
    return tavik::random::permut_sample(out, n);
  } catch (const tavik::abandon_call&) {
    return 0;
  }
}

extern "C" int subset_sample(int* chosen, int* rest, int m, int n) {
  try {
    return tavik::random::subset_sample(chosen, rest, m, n);
  } catch (const tavik::abandon_call&) {
    return 0;
  }
}

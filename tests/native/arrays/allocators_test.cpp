// The allocator family: layout, the order of heap requests and releases, views, the
// run-time error banner and every failure report.
#include <gtest/gtest.h>

#include <string>

#include "arrays/arrays.h"
#include "support/counting_heap.h"
#include "support/expected_text.h"
#include "support/fake_host.h"
#include "tavik.h"

namespace {

TEST(Nrerror, PrintsThreeLinesAndReturnsZero) {
  EXPECT_EQ(nrerror("x"), 0);
  EXPECT_EQ(fake_host::output(), banner("x"));
}

// The returned pointer is shifted by the lower bound, so v[1] is the first element of the block
// and v + 1 is the address the heap handed out. free_dvector needs the same lower bound to get
// back to that address, which the last check compares.
TEST(Dvector, OneBlockOfExactlyNElements) {
  double* v = dvector(1, 5);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(counting_heap::requests(), 1);
  EXPECT_EQ(counting_heap::log()[0].bytes, 5 * sizeof(double));
  EXPECT_EQ(counting_heap::log()[0].block, v + 1);
  for (int i = 1; i <= 5; ++i) v[i] = i;  // ASan checks the bounds
  free_dvector(v, 1);
  EXPECT_EQ(counting_heap::releases(), 1);
  EXPECT_EQ(counting_heap::log()[1].block, counting_heap::log()[0].block);
}

// With r = 3 the log holds the pointer block at 0, rows 1 to 3 at 1 to 3, their releases at 4 to 6
// and the pointer block's release at 7.
TEST(Dmatrix, RowsRequestedAscendingAndReleasedDescending) {
  const int r = 3, c = 4;
  double** m = dmatrix(1, r, 1, c);
  ASSERT_NE(m, nullptr);
  // Bound by reference because the release entries read further down are appended only by
  // free_dmatrix.
  const auto& log = counting_heap::log();
  ASSERT_EQ(counting_heap::requests(), r + 1);
  EXPECT_EQ(log[0].bytes, r * sizeof(double*));
  EXPECT_EQ(log[0].block, m + 1);
  for (int i = 1; i <= r; ++i) {
    EXPECT_EQ(log[i].bytes, c * sizeof(double));
    EXPECT_EQ(log[i].block, m[i] + 1) << "row " << i;
  }
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) m[i][j] = 10 * i + j;
  free_dmatrix(m, 1, r, 1);
  ASSERT_EQ(counting_heap::releases(), r + 1);
  // For r = 3, entries 4, 5 and 6 must name the blocks of entries 3, 2 and 1.
  for (int k = 0; k < r; ++k) EXPECT_EQ(log[r + 1 + k].block, log[r - k].block) << "release " << k;
  // The pointer block goes last, since the row addresses are read from it.
  EXPECT_EQ(log[2 * r + 1].block, log[0].block);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

TEST(Matrix, OffsetBoundsAddressTheirOwnRanges) {
  int** m = imatrix(0, 2, -1, 1);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i <= 2; ++i)
    for (int j = -1; j <= 1; ++j) m[i][j] = i * 3 + j;
  // The last cell of both ranges: 2 * 3 + 1 = 7.
  EXPECT_EQ(m[2][1], 7);
  free_imatrix(m, 0, 2, -1);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

TEST(ConvertMatrix, ViewsARowMajorBlock) {
  float a[6] = {0, 1, 2, 3, 4, 5};
  float** m = convert_matrix(a, 1, 2, 1, 3);
  ASSERT_NE(m, nullptr);
  // The single request is for the row pointers; the elements stay in a, so with three columns row
  // 2 starts at a[3].
  EXPECT_EQ(counting_heap::requests(), 1);
  EXPECT_EQ(m[1][1], a[0]);
  EXPECT_EQ(m[1][3], a[2]);
  EXPECT_EQ(m[2][1], a[3]);
  m[2][3] = 9;
  EXPECT_EQ(a[5], 9);
  free_convert_matrix(m, 1);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
  // The array is on the stack and still readable: only the row pointers were released.
  EXPECT_EQ(a[0], 0);
}

TEST(Submatrix, SharesElementsWithItsOwner) {
  float** a = matrix(1, 3, 1, 3);
  ASSERT_NE(a, nullptr);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) a[i][j] = 10 * i + j;
  // Rows and columns 2 to 3 of a are renumbered from 1, so b[i][j] is a[i + 1][j + 1].
  float** b = submatrix(a, 2, 3, 2, 3, 1, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[1][1], a[2][2]);
  EXPECT_EQ(b[2][2], a[3][3]);
  EXPECT_EQ(b[1][2], a[2][3]);
  b[2][1] = -1;
  EXPECT_EQ(a[3][2], -1);
  // The view is released before its owner, and a[2][2] keeping 22 shows that the elements did not
  // go with it.
  free_submatrix(b, 1);
  EXPECT_EQ(a[2][2], 22);
  free_matrix(a, 1, 3, 1);
  EXPECT_EQ(counting_heap::live_blocks(), 0);
}

// Each allocator with its first request refused.
struct VectorFailure {
  const char* message;
  // The expectation sits inside each lambda because the allocators return different pointer types,
  // which one function pointer type could not carry.
  void (*call)();
};
const VectorFailure kVectorFailures[] = {
    {"allocation failure in vector()", [] { EXPECT_EQ(vector(1, 4), nullptr); }},
    {"allocation failure in ivector()", [] { EXPECT_EQ(ivector(1, 4), nullptr); }},
    {"allocation failure in dvector()", [] { EXPECT_EQ(dvector(1, 4), nullptr); }},
    {"allocation failure 1 in matrix()", [] { EXPECT_EQ(matrix(1, 2, 1, 2), nullptr); }},
    {"allocation failure 1 in dmatrix()", [] { EXPECT_EQ(dmatrix(1, 2, 1, 2), nullptr); }},
    {"allocation failure 1 in imatrix()", [] { EXPECT_EQ(imatrix(1, 2, 1, 2), nullptr); }},
    {"allocation failure in convert_matrix()", [] {
       float a[4] = {};
       EXPECT_EQ(convert_matrix(a, 1, 2, 1, 2), nullptr);
     }},
};

TEST(AllocationFailure, EachKindReportsItsOwnMessage) {
  for (const VectorFailure& c : kVectorFailures) {
    SCOPED_TRACE(c.message);
    // The whole output is compared with one banner, so text left by the previous case has to be
    // taken away first.
    fake_host::take_output();
    counting_heap::reset();
    counting_heap::fail_request(1);
    c.call();
    EXPECT_EQ(fake_host::output(), banner(c.message));
    EXPECT_EQ(counting_heap::live_blocks(), 0);
  }
}

// Kept out of the table because it needs a live matrix, whose blocks would break the table's check
// for zero live blocks.
TEST(AllocationFailure, SubmatrixReportsItsOwnMessage) {
  float** a = matrix(1, 2, 1, 2);
  ASSERT_NE(a, nullptr);
  // The count starts at this call: the three requests matrix already made do not use it up.
  counting_heap::fail_request(1);
  EXPECT_EQ(submatrix(a, 1, 2, 1, 2, 1, 1), nullptr);
  EXPECT_EQ(fake_host::output(), banner("allocation failure in submatrix()"));
  free_matrix(a, 1, 2, 1);
}

TEST(AllocationFailure, AFailedRowIsReportedAndTheRemainingRowsAreStillRequested) {
  struct Row { const char* message; bool (*call)(); };
  const Row rows[] = {
      {"allocation failure 2 in matrix()", [] { return matrix(1, 4, 1, 3) == nullptr; }},
      {"allocation failure 2 in dmatrix()", [] { return dmatrix(1, 4, 1, 3) == nullptr; }},
      {"allocation failure 2 in imatrix()", [] { return imatrix(1, 4, 1, 3) == nullptr; }},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.message);
    fake_host::take_output();
    counting_heap::reset();
    counting_heap::fail_request(3);  // the pointer block, row 1, then row 2 fails
    EXPECT_TRUE(c.call());
    EXPECT_EQ(fake_host::output(), banner(c.message));
    // One pointer block and four rows make five, the refused request included.
    EXPECT_EQ(counting_heap::requests(), 5) << "rows 3 and 4 are still requested";
    EXPECT_EQ(counting_heap::live_blocks(), 0) << "what was obtained is released";
  }
}

TEST(Owners, ReleaseOnScopeExitAndThrowAfterTheReport) {
  {
    tavik::offset_vector<double> v(1, 3);
    tavik::offset_matrix<int> m(1, 2, 1, 2);
    v[3] = 1.0;
    m[2][2] = 1;
    // One block for the vector, plus a pointer block and two rows for the matrix.
    EXPECT_EQ(counting_heap::live_blocks(), 4);
  }
  EXPECT_EQ(counting_heap::live_blocks(), 0);

  // Request 1 is the pointer block and request 2 the first row. A constructor that throws gets no
  // destructor call for its object, so the pointer block must already be released when the
  // exception leaves.
  counting_heap::fail_request(2);
  EXPECT_THROW((tavik::offset_matrix<double>(1, 2, 1, 2)), tavik::abandon_call);
  EXPECT_EQ(fake_host::output(), banner("allocation failure 2 in dmatrix()"));
  EXPECT_EQ(counting_heap::live_blocks(), 0);

  fake_host::take_output();
  counting_heap::fail_request(1);
  EXPECT_THROW((tavik::offset_vector<int>(1, 2)), tavik::abandon_call);
  EXPECT_EQ(fake_host::output(), banner("allocation failure in ivector()"));
}

}  // namespace

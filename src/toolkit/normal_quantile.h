// The pieces of the normal quantile that the exported inverse_normal_cdf and
// inverse_normal_cdf_log are made of (Acklam's rational approximation, one Halley step on
// erfc), written once for one double or for lanes of doubles (GCC's and Clang's vector
// extension): the conversions that evaluate several quantiles side by side take the
// exported functions' operations, in their order, on every lane. Results go out through
// pointers, so that no vector crosses a call.
#ifndef TAVIK_TOOLKIT_NORMAL_QUANTILE_H
#define TAVIK_TOOLKIT_NORMAL_QUANTILE_H

namespace tavik {
namespace toolkit {
namespace quantile {

constexpr double kSqrt2 = 1.4142135623730951;
// sqrt(2*pi) in full; it differs in its last digits from the central coefficient a6.
constexpr double kSqrt2Pi = 2.5066282746310002;

// Acklam's break points 0.02425 and 0.97575, and their logarithms to seven digits.
constexpr double kLowBreak = 0.02425;
constexpr double kHighBreak = 0.97575;
constexpr double kLogLowBreak = -3.719339;
constexpr double kLogHighBreak = -0.02454887;

constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687,
                 a4 = 138.357751867269, a5 = -30.66479806614716, a6 = 2.506628277459239;
constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866,
                 b4 = 66.80131188771972, b5 = -13.28068155288572;

// The central approximation, 0.02425 <= p <= 0.97575.
template <class T>
inline void central(const T& p, T* x) {
  const T q = p - 0.5;
  const T r = q * q;
  *x = q * (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) /
       (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
}

// Acklam's lower-tail coefficients: the tail approximation N(q)/D(q), q = sqrt(-2 ln p),
// for p < 0.02425.
constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365,
                 c3 = -2.400758277161838, c4 = -2.549732539343734, c5 = 4.374664141464968,
                 c6 = 2.938163982698783;
constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398, d3 = 2.445134137142996,
                 d4 = 3.754408661907416;

template <class T>
inline void tail(const T& q, T* x) {
  *x = (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
       ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

// One Halley step on Phi(x) - p, with Phi from erfc, around its two library calls: the
// arguments of erfc and exp, then, from their values, u and the refined x. The step
// stands only where u is finite (below p of about 5e-311 the factor exp(x^2/2)
// overflows, and the step would give inf/inf or 0*inf); the caller keeps x elsewhere.
template <class T>
inline void halley_arguments(const T& x, T* erfc_at, T* exp_at) {
  *erfc_at = -x / kSqrt2;
  *exp_at = x * x / 2.0;
}
template <class T>
inline void halley_refined(const T& x, const T& p, const T& erfc_value, const T& exp_value, T* u,
                           T* refined) {
  const T e = 0.5 * erfc_value - p;
  *u = e * kSqrt2Pi * exp_value;
  *refined = x - *u / (1.0 + x * *u / 2.0);
}

}  // namespace quantile
}  // namespace toolkit
}  // namespace tavik

#endif  // TAVIK_TOOLKIT_NORMAL_QUANTILE_H

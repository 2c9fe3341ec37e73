// erf, erfc and e^-m written for lanes of doubles (GCC's and Clang's vector extension)
// as plain arithmetic, so that every lane, every instruction set and every machine gives
// the bits of the one-lane form: the probabilities of the direct normal score
// (corz/score_normalisation.cpp). erfc(y) = erfcx(y) e^(-y^2), erfcx (the scaled
// complement e^(y^2) erfc(y)) from Chebyshev interpolants on 16 equal intervals of
// u = 4 / (4 + y) (the change of variable of S. G. Johnson's Faddeeva package), fitted
// to 40 digits with mpmath (bench/erfcx_table.py prints the table) and within 1.1e-16
// of erfcx in exact arithmetic; erf(x) for
// x <= 1/2 from its Maclaurin series; e^-m by Cody and Waite's reduction and a Taylor
// polynomial. Results go out through pointers, so that no vector crosses a call.
#ifndef TAVIK_TOOLKIT_NORMAL_TAIL_LANES_H
#define TAVIK_TOOLKIT_NORMAL_TAIL_LANES_H

namespace tavik {
namespace toolkit {
namespace tail_lanes {

// erfcx on interval k of u in [1/8, 1] (y from 0 to 28): sum_j kErfcx[k][j] w^j, w in
// [-1, 1] the position in the interval.
constexpr int kIntervals = 16;
constexpr int kTerms = 11;
constexpr double kFirstU = 0.125;
constexpr double kIntervalsPerU = kIntervals / (1.0 - kFirstU);
constexpr double kErfcx[kIntervals][kTerms] = {
    {0.025324021465668922, 0.0053514701302544883, 0.00016922070368858349, 5.1131216101424934e-06,
     1.4693956911236537e-07, 3.9922303711538712e-09, 1.0173693781680625e-10, 2.4051945365159636e-12,
     5.1895952615945897e-14, 9.954839396914083e-16, 1.6104667215028805e-17},
    {0.036747235131131699, 0.0060947525155097193, 0.00020377149236724758, 6.4660507991484448e-06,
     1.9370190348348843e-07, 5.440500846323237e-09, 1.4194761874227408e-10, 3.3952955833912765e-12,
     7.2962730730742859e-14, 1.3608768348277089e-15, 2.0449400324476281e-17},
    {0.049806837403137919, 0.0069940936485380668, 0.00024768836923964367, 8.258037430410113e-06,
     2.5766193817870186e-07, 7.4646775296044342e-09, 1.9863930472495426e-10, 4.7792344058387167e-12,
     1.0138119229530923e-13, 1.8109659501726034e-15, 2.4402502401893867e-17},
    {0.064856217288871143, 0.0080928263188417976, 0.00030406872992305088, 1.0652570486873273e-05,
     3.4568643865233778e-07, 1.0299074751991543e-08, 2.7820403789594119e-10, 6.6861995569604632e-12,
     1.3853627173926562e-13, 2.3253729218956316e-15, 2.6605349053591981e-17},
    {0.082349244661127544, 0.0094488745343413172, 0.00037717607472638134, 1.3878543071242873e-05,
     4.6740645878271227e-07, 1.4266130909612159e-08, 3.8897898464429824e-10, 9.2631612947163029e-12,
     1.8516571292955691e-13, 2.8504284450956501e-15, 2.5107033274953162e-17},
    {0.10287468752204229, 0.011140298677421225, 0.00047290630367537368, 1.8256211505983828e-05,
     6.362194010428332e-07, 1.9800881966253144e-08, 5.4139863337055721e-10, 1.2659194321876505e-11,
     2.4066565195529329e-13, 3.2896169284594084e-15, 1.7650355089413697e-17},
    {0.12720380925547536, 0.013273051395549861, 0.00059943579816957616, 2.4232164136253936e-05,
     8.7053974200934598e-07, 2.7475616772481234e-08, 7.4784448471948651e-10, 1.6997667468907619e-11,
     3.0229634612643668e-13, 3.5033380138853445e-15, 2.3182474163706695e-18},
    {0.15635637052488383, 0.015991787397674789, 0.00076811124911507138, 3.2425241112085798e-05,
     1.1952786242126836e-06, 3.8020041863098054e-08, 1.0220186431870511e-09, 2.2336382570499954e-11,
     3.645180221444907e-13, 3.3245475398087135e-15, -2.155949111974532e-17},
    {0.19169220170816301, 0.019494832421890804, 0.00099465194890624204, 4.3684973857679439e-05,
     1.6434756818810667e-06, 5.2330322420606931e-08, 1.3776985722712115e-09, 2.8620224675268254e-11,
     4.1877427928201948e-13, 2.5926592084021744e-15, -5.2553120943798035e-17},
    {0.23503801626423432, 0.024054715325928278, 0.001300742276418068, 5.9163214836933693e-05,
     2.2579332087945061e-06, 7.1459180749084978e-08, 1.8268301441588447e-09, 3.5635969892276359e-11,
     4.5401783225293067e-13, 1.200402534237724e-15, -8.6759023553558887e-17},
    {0.28886225696086953, 0.030045980790313797, 0.0017160919016226202, 8.0398115379957065e-05,
     3.0926250218090421e-06, 9.6579647424750957e-08, 2.3770791998017637e-09, 4.298244878586934e-11,
     4.5810392613403734e-13, -8.5950148566491438e-16, -1.1822312655129941e-16},
    {0.35651450137162838, 0.037982292275704453, 0.0022810301650119939, 0.00010940751874519946,
     4.2135893171240961e-06, 1.2891763887900545e-07, 3.0291508968062642e-09, 5.0069129597727188e-11,
     4.1989870107992419e-13, -3.4644811969813275e-15, -1.4016921982457938e-16},
    {0.44255020990664706, 0.04856505587916804, 0.0030496762097436373, 0.00014878637335631365,
     5.6989885308866212e-06, 1.6965324229294719e-07, 3.7743409331416793e-09, 5.6151421862729986e-11,
     3.3167039087826632e-13, -6.3621899291895371e-15, -1.466824070890835e-16},
    {0.55316617903775767, 0.062745887244308504, 0.0040936865729358108, 0.00020180030854404518,
     7.6380476622143161e-06, 2.1979663808900612e-07, 4.5928430722361383e-09, 6.0402595280951531e-11,
     1.9117345218719903e-13, -9.2041730225654254e-15, -1.3428825443990309e-16},
    {0.69677664625906477, 0.081805147554925059, 0.0055065284706635551, 0.00027246552678065621,
     1.012867258783952e-05, 2.8005060750201398e-07, 5.453269304075709e-09, 6.2012789281041297e-11,
     2.872057169586792e-15, -1.1605580161137572e-14, -1.0290875861922334e-16},
    {0.88476415678822196, 0.10744844411548041, 0.0074081642297984165, 0.00036560412326337781,
     1.3273693502729203e-05, 3.5067601985235668e-07, 6.3136503326699041e-09, 6.029827171306941e-11,
     -2.2203351993870676e-13, -1.3215249422848592e-14, -5.5925900400845324e-17}};

// ln 2 split so that k * kLn2High is exact for |k| < 2^11 (Cody and Waite), 1/ln 2,
// and the shift 1.5 * 2^52 that rounds to an integer in its last bits.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kInverseLn2 = 1.4426950408889634;
constexpr double kRoundShift = 6755399441055744.0;

// e^-m for 0 <= m <= 708 (normal results): m = k ln 2 - r, |r| <= ln 2 / 2, e^r by its
// Taylor polynomial of degree 13 (remainder below 5e-18), 2^-k into the exponent bits.
template <class V>
__attribute__((always_inline)) inline void exp_minus(const V& m, V* out) {
  typedef decltype(m < m) M;
  const V shifted = m * kInverseLn2 + kRoundShift;
  const V k = shifted - kRoundShift;
  const V r = (k * kLn2High - m) + k * kLn2Low;
  V p = V{} + 1.0 / 6227020800.0;
  const double inverse_factorial[13] = {1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
                                        1.0 / 362880.0,    1.0 / 40320.0,    1.0 / 5040.0,
                                        1.0 / 720.0,       1.0 / 120.0,      1.0 / 24.0,
                                        1.0 / 6.0,         0.5,              1.0,
                                        1.0};
  for (int j = 0; j < 13; ++j) p = p * r + inverse_factorial[j];
  const M power = reinterpret_cast<M>(shifted) - reinterpret_cast<M>(V{} + kRoundShift);
  *out = p * reinterpret_cast<V>((1023 - power) << 52);
}

// The lanes {row[0][j], ..., row[L-1][j]}, and {x[0], ..., x[L-1]}, built in registers:
// lanes written one by one through memory and read back as a vector would wait on every
// store.
template <class V, int L>
struct gather;
template <class V>
struct gather<V, 1> {
  __attribute__((always_inline)) static void at(const double* const* row, int j, V* out) {
    *out = V{row[0][j]};
  }
  __attribute__((always_inline)) static void of(const double* x, V* out) { *out = V{x[0]}; }
};
template <class V>
struct gather<V, 2> {
  __attribute__((always_inline)) static void at(const double* const* row, int j, V* out) {
    *out = V{row[0][j], row[1][j]};
  }
  __attribute__((always_inline)) static void of(const double* x, V* out) { *out = V{x[0], x[1]}; }
};
template <class V>
struct gather<V, 4> {
  __attribute__((always_inline)) static void at(const double* const* row, int j, V* out) {
    *out = V{row[0][j], row[1][j], row[2][j], row[3][j]};
  }
  __attribute__((always_inline)) static void of(const double* x, V* out) {
    *out = V{x[0], x[1], x[2], x[3]};
  }
};

// erfc(y) into *value and e^(-y^2) into *gauss for 0 <= y <= 26.6 (where e^(-y^2) is
// normal); a y a little below 0 (a rounding) takes the first interval's polynomial.
// The relative error is a few ulps plus y^2 ulps from rounding y^2, which the normal
// score's own conditioning absorbs (s = -Phi^{-1}(P) moves by dP / (P s^2) relative).
template <int L, class V>
__attribute__((always_inline)) inline void erfc_of(const V& y, V* value, V* gauss) {
  const V u = 4.0 / (4.0 + y);
  const V t = (u - kFirstU) * kIntervalsPerU;
  const double* row[L];
  double start[L];
  for (int l = 0; l < L; ++l) {
    int at = static_cast<int>(t[l]);
    if (at > kIntervals - 1) at = kIntervals - 1;
    if (at < 0) at = 0;
    row[l] = kErfcx[at];
    start[l] = at;
  }
  V first{}, c{}, scaled{};
  gather<V, L>::of(start, &first);
  const V w = 2.0 * (t - first) - 1.0;
  gather<V, L>::at(row, kTerms - 1, &scaled);
  for (int j = kTerms - 2; j >= 0; --j) {
    gather<V, L>::at(row, j, &c);
    scaled = scaled * w + c;
  }
  exp_minus(y * y, gauss);
  *value = scaled * *gauss;
}

// erf(x) for 0 <= x <= 1/2 from 2/sqrt(pi) sum_n (-1)^n x^(2n+1) / (n! (2n + 1)), n up
// to 12 (the next term is below 1e-19 of the sum).
template <class V>
__attribute__((always_inline)) inline void erf_small(const V& x, V* value) {
  const double c[13] = {1.1283791670955126,     -0.37612638903183754,   0.11283791670955126,
                        -0.026866170645131252,  0.0052239776254421879,  -0.00085483270234508533,
                        0.00012055332981789664, -1.492565035840625e-05, 1.6462114365889248e-06,
                        -1.6365844691234924e-07, 1.4807192815879218e-08, -1.2290555301717928e-09,
                        9.4227590646504113e-11};
  const V x2 = x * x;
  V s = V{} + c[12];
  for (int j = 11; j >= 0; --j) s = s * x2 + c[j];
  *value = x * s;
}

}  // namespace tail_lanes
}  // namespace toolkit
}  // namespace tavik

#endif  // TAVIK_TOOLKIT_NORMAL_TAIL_LANES_H

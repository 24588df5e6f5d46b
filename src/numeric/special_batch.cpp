// The natural logarithm and the exponential of many arguments at once, with the bits of
// std::log and std::exp.
//
// The C library's log (GNU C library 2.28 and later, on processors with FMA) reduces
// x = 2^k z with z in [0x1.6p-1, 0x1.6p0), takes from a table of 128 subintervals of z the
// reciprocal 1/c of the subinterval's centre and log(c), and forms
//   r = fma(z, 1/c, -1),  log x = k ln2_hi + log(c) + r + k ln2_lo + r^2 P(r),
// with the sums of the leading terms carried as hi + lo; arguments within [1 - 2^-4,
// 1 + 0x1.09p-4) take a polynomial of degree 12 in r = x - 1 whose r^2 / 2 term is split so
// that its leading part is exact. Its exp writes x = (k + j / 128) ln 2 + r with k + j / 128 the
// nearest multiple of 1/128 of x / ln 2 (by the rounding shift), and forms
//   exp x = 2^k 2^(j / 128) (1 + tail_j + r + r^2 (C2 + C3 r) + r^4 (C4 + C5 r)),
// 2^(j / 128) = 2^(j / 128)_hi (1 + tail_j) from a table, for 2^-54 <= |x| < 512.
//
// The vector code below does the same IEEE operations in the same order on four lanes, so every
// lane's result is the C library's. It is used only on processors with AVX2 and FMA (where the
// C library takes these same paths) and only after a check at first use against std::log and
// std::exp; elsewhere, and for the arguments outside the paths above (zero, subnormal,
// negative, infinite and NaN arguments of log; tiny, large, infinite and NaN ones of exp), the
// C library's functions themselves are called.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/special.hpp"
#include "parallel/vector_isa.hpp"

#ifdef QEL_VECTOR_ISAS
#include <immintrin.h>
#endif

namespace qel::numeric::special {
namespace {

#include "numeric/special_batch_tables.inc"

// 1/c and log(c) of subinterval i at [2i] and [2i + 1].
struct PairTable {
  alignas(64) double v[256];
  constexpr PairTable() : v{} {
    for (int i = 0; i < 128; ++i) {
      v[2 * i] = kInvC[i];
      v[2 * i + 1] = kLogC[i];
    }
  }
};
constexpr PairTable kPairs;
constexpr const double* kTable = kPairs.v;

#ifdef QEL_VECTOR_ISAS
#pragma GCC push_options
#pragma GCC target("avx2,fma")

// log of the four lanes of x whose arguments are positive, normal and finite; other lanes get
// an unspecified value (their `special` bit is set).
[[gnu::always_inline]] inline __m256d log4(__m256d x, int& special) {
  const __m256i ix = _mm256_castpd_si256(x);
  const __m256d ok = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(0x1p-1022), _CMP_GE_OQ),
                                   _mm256_cmp_pd(x, _mm256_set1_pd(INFINITY), _CMP_LT_OQ));
  special = ~_mm256_movemask_pd(ok) & 0xf;

  // Table path. tmp = ix - OFF; k = tmp >> 52 (arithmetic), formed as the logical shift of
  // tmp with its sign bit flipped, minus 2048, and read as a double through the bits of
  // 2^52 + (k + 2048).
  const __m256i tmp = _mm256_sub_epi64(ix, _mm256_set1_epi64x(0x3fe6000000000000ll));
  const __m256i index = _mm256_and_si256(_mm256_srli_epi64(tmp, 45), _mm256_set1_epi64x(127));
  const __m256i kbiased = _mm256_srli_epi64(_mm256_xor_si256(tmp, _mm256_set1_epi64x(INT64_MIN)), 52);
  const __m256d kd = _mm256_sub_pd(
      _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(kbiased, _mm256_set1_epi64x(0x4330000000000000ll))),
                    _mm256_set1_pd(0x1p52)),
      _mm256_set1_pd(2048.0));
  const __m256i top12 = _mm256_set1_epi64x(static_cast<long long>(0xfff0000000000000ull));
  const __m256i iz = _mm256_sub_epi64(ix, _mm256_and_si256(tmp, top12));
  const __m256d z = _mm256_castsi256_pd(iz);
  // The (1/c, log c) pairs of the four lanes, transposed.
  alignas(32) std::int64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  const __m256d p01 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(kTable + 2 * at[0])),
                                           _mm_load_pd(kTable + 2 * at[2]), 1);
  const __m256d p23 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(kTable + 2 * at[1])),
                                           _mm_load_pd(kTable + 2 * at[3]), 1);
  const __m256d invc = _mm256_unpacklo_pd(p01, p23);
  const __m256d logc = _mm256_unpackhi_pd(p01, p23);
  const __m256d w = _mm256_fmadd_pd(kd, _mm256_set1_pd(kLn2Hi), logc);
  const __m256d r = _mm256_fmadd_pd(z, invc, _mm256_set1_pd(-1.0));
  const __m256d hi = _mm256_add_pd(r, w);
  const __m256d lo = _mm256_fmadd_pd(kd, _mm256_set1_pd(kLn2Lo), _mm256_add_pd(_mm256_sub_pd(w, hi), r));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d r3 = _mm256_mul_pd(r, r2);
  const __m256d q = _mm256_fmadd_pd(_mm256_fmadd_pd(r, _mm256_set1_pd(kPoly[4]), _mm256_set1_pd(kPoly[3])), r2,
                                    _mm256_fmadd_pd(r, _mm256_set1_pd(kPoly[2]), _mm256_set1_pd(kPoly[1])));
  const __m256d y = _mm256_fmadd_pd(r3, q, _mm256_fmadd_pd(r2, _mm256_set1_pd(kPoly[0]), lo));
  __m256d result = _mm256_add_pd(y, hi);

  // Near 1: x in [1 - 2^-4, 1 + 0x1.09p-4).
  const __m256d near = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_set1_pd(0x1.ep-1), _CMP_GE_OQ),
                                     _mm256_cmp_pd(x, _mm256_set1_pd(0x1.1090000000000p+0), _CMP_LT_OQ));
  if (_mm256_movemask_pd(near) != 0) {
    const double* b = kPolyNearOne;
    const __m256d s = _mm256_sub_pd(x, _mm256_set1_pd(1.0));
    const __m256d s2 = _mm256_mul_pd(s, s);
    const __m256d s3 = _mm256_mul_pd(s, s2);
    __m256d pa = _mm256_fmadd_pd(s, _mm256_set1_pd(b[2]), _mm256_set1_pd(b[1]));
    __m256d pb = _mm256_fmadd_pd(s, _mm256_set1_pd(b[5]), _mm256_set1_pd(b[4]));
    __m256d pc = _mm256_fmadd_pd(s, _mm256_set1_pd(b[8]), _mm256_set1_pd(b[7]));
    pa = _mm256_fmadd_pd(s2, _mm256_set1_pd(b[3]), pa);
    pb = _mm256_fmadd_pd(s2, _mm256_set1_pd(b[6]), pb);
    pc = _mm256_fmadd_pd(s2, _mm256_set1_pd(b[9]), pc);
    pc = _mm256_fmadd_pd(s3, _mm256_set1_pd(b[10]), pc);
    const __m256d p = _mm256_fmadd_pd(_mm256_fmadd_pd(pc, s3, pb), s3, pa);
    // s = shi + slo with shi of 26 significant bits, so that shi^2 is exact.
    const __m256d c27 = _mm256_set1_pd(0x1p27);
    const __m256d shi = _mm256_fnmadd_pd(c27, s, _mm256_fmadd_pd(s, c27, s));
    const __m256d slo = _mm256_sub_pd(s, shi);
    const __m256d shi2 = _mm256_mul_pd(shi, shi);
    const __m256d b0 = _mm256_set1_pd(b[0]);
    const __m256d nhi = _mm256_fmadd_pd(shi2, b0, s);
    __m256d nlo = _mm256_fmadd_pd(shi2, b0, _mm256_sub_pd(s, nhi));
    nlo = _mm256_fmadd_pd(_mm256_mul_pd(b0, slo), _mm256_add_pd(s, shi), nlo);
    const __m256d near_result = _mm256_add_pd(nhi, _mm256_fmadd_pd(p, s3, nlo));
    result = _mm256_blendv_pd(result, near_result, near);
  }
  return result;
}

// exp of the four lanes of x with 2^-54 <= |x| < 512; other lanes get an unspecified value
// (their `special` bit is set).
[[gnu::always_inline]] inline __m256d exp4(__m256d x, int& special) {
  const __m256i ix = _mm256_castpd_si256(x);
  const __m256i abstop = _mm256_and_si256(_mm256_srli_epi64(ix, 52), _mm256_set1_epi64x(0x7ff));
  const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(_mm256_set1_epi64x(0x3c9), abstop),
                                          _mm256_cmpgt_epi64(abstop, _mm256_set1_epi64x(0x407)));
  special = _mm256_movemask_pd(_mm256_castsi256_pd(outside));
  __m256d kd = _mm256_fmadd_pd(x, _mm256_set1_pd(kExpInvLn2N), _mm256_set1_pd(kExpShift));
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, _mm256_set1_pd(kExpShift));
  __m256d r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kExpNegLn2HiN), x);
  r = _mm256_fmadd_pd(kd, _mm256_set1_pd(kExpNegLn2LoN), r);
  const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(127));
  const __m256i top = _mm256_slli_epi64(ki, 45);
  // The (tail, high part) pairs of the four lanes, transposed.
  alignas(32) std::int64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  const auto pair = [](std::int64_t j) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kExpTable + 2 * j));
  };
  const __m256i p02 = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(at[0])), pair(at[2]), 1);
  const __m256i p13 = _mm256_inserti128_si256(_mm256_castsi128_si256(pair(at[1])), pair(at[3]), 1);
  const __m256d tail = _mm256_castsi256_pd(_mm256_unpacklo_epi64(p02, p13));
  const __m256i sbits = _mm256_add_epi64(_mm256_unpackhi_epi64(p02, p13), top);
  const __m256d a = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpPoly[1]), _mm256_set1_pd(kExpPoly[0]));
  const __m256d t0 = _mm256_add_pd(r, tail);
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d b = _mm256_fmadd_pd(r, _mm256_set1_pd(kExpPoly[3]), _mm256_set1_pd(kExpPoly[2]));
  const __m256d tmp = _mm256_fmadd_pd(_mm256_mul_pd(r2, r2), b, _mm256_fmadd_pd(a, r2, t0));
  const __m256d scale = _mm256_castsi256_pd(sbits);
  return _mm256_fmadd_pd(scale, tmp, scale);
}

// out[i] = F::lanes of x[i] four at a time, lanes marked special (and the last few) through
// F::one.
template <class F>
void map_vector(const double* x, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    int special = 0;
    const __m256d in = _mm256_loadu_pd(x + i);
    __m256d v = F::lanes(in, special);
    if (special != 0) {
      // Before the store: out may be x.
      alignas(32) double args[4], res[4];
      _mm256_store_pd(args, in);
      _mm256_store_pd(res, v);
      for (int l = 0; l < 4; ++l)
        if (special & (1 << l)) res[l] = F::one(args[l]);
      v = _mm256_load_pd(res);
    }
    _mm256_storeu_pd(out + i, v);
  }
  for (; i < n; ++i) out[i] = F::one(x[i]);
}

struct Log {
  [[gnu::always_inline]] static __m256d lanes(__m256d x, int& special) { return log4(x, special); }
  static double one(double x) { return std::log(x); }
};
struct Exp {
  [[gnu::always_inline]] static __m256d lanes(__m256d x, int& special) { return exp4(x, special); }
  static double one(double x) { return std::exp(x); }
};

void log_vector(const double* x, double* out, std::size_t n) { map_vector<Log>(x, out, n); }
void exp_vector(const double* x, double* out, std::size_t n) { map_vector<Exp>(x, out, n); }

#pragma GCC pop_options

// Whether f_vector gives f's bits on every argument of x (NaN for NaN).
template <class Vector, class F>
bool agrees(Vector f_vector, F f, double* x, std::size_t n) {
  double got[4096];
  f_vector(x, got, n);
  for (std::size_t i = 0; i < n; ++i) {
    const double want = f(x[i]);
    if (std::memcmp(&want, &got[i], sizeof want) != 0 && !(std::isnan(want) && std::isnan(got[i]))) return false;
  }
  return true;
}

// Arguments that reach every subinterval of the log's table at several exponents, the region
// near 1 and its edges, every entry of the exp's table over its whole range, the edges of the
// ranges of both and the special values: the vector code is used only when it gives the C
// library's bits on all of them.
bool vector_functions_agree() {
  constexpr std::size_t kCount = 4096;
  double x[kCount];
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  for (std::size_t i = 0; i < kCount; ++i) {
    const std::uint64_t mix = next();
    std::uint64_t bits = 0;
    switch (i % 4) {
      case 0: bits = (mix & 0x000fffffffffffffull) | (std::uint64_t{1 + (i / 4) % 2046} << 52); break;
      case 1: bits = 0x3fee000000000000ull + mix % 0x3090000000000ull; break;  // near 1
      case 2: bits = 0x3fe6000000000000ull + (i / 4 % 128 << 45) + (mix & 0x1fffffffffffull); break;
      default: bits = 0x3ff0000000000000ull + mix % (std::uint64_t{1} << 40) - (std::uint64_t{1} << 39); break;
    }
    std::memcpy(&x[i], &bits, sizeof bits);
  }
  const double log_edges[] = {0.0, -0.0, 1.0, -1.0, 0x1.ep-1, 0x1.1090000000000p+0, 0x1.108ffffffffffp+0,
                              0x1.dffffffffffffp-1, 0x1p-1022, 0x1p-1074, INFINITY, -INFINITY, NAN,
                              0x1.fffffffffffffp+1023};
  std::memcpy(x, log_edges, sizeof log_edges);
  if (!agrees(log_vector, [](double v) { return std::log(v); }, x, kCount)) return false;
  for (std::size_t i = 0; i < kCount; ++i) {
    // Uniform over (-745, 710) and within a few units of 1/128 of 0.
    const double u = static_cast<double>(next() >> 1) * 0x1p-52;
    x[i] = i % 2 == 0 ? -745.0 + 1455.0 * u : (u - 0.5) * 0x1p-5;
  }
  const double exp_edges[] = {0.0, -0.0, 0x1p-54, -0x1p-54, 0x1.fffffffffffffp-55, 512.0, -512.0,
                              0x1.fffffffffffffp+8, -0x1.fffffffffffffp+8, 709.78, -745.2, 1e308, -1e308,
                              INFINITY, -INFINITY, NAN};
  std::memcpy(x, exp_edges, sizeof exp_edges);
  return agrees(exp_vector, [](double v) { return std::exp(v); }, x, kCount);
}

bool use_vector_functions() {
  static const bool use =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && vector_functions_agree();
  return use;
}
#endif

}  // namespace

void log_batch(const double* x, double* out, std::size_t n) {
#ifdef QEL_VECTOR_ISAS
  if (use_vector_functions()) return log_vector(x, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(x[i]);
}

void exp_batch(const double* x, double* out, std::size_t n) {
#ifdef QEL_VECTOR_ISAS
  if (use_vector_functions()) return exp_vector(x, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

}  // namespace qel::numeric::special

/*
 * Checks the Hadamard matrices returned by try_get_hadamard: which orders exist and which
 * construction builds each, quoted rows of several matrices, orthogonality with an all-plus first
 * row, the order search used to size replicate sets, and the primality test. Rows are compared as
 * plus/minus text built from the signs of their entries. The orthogonality check reads each matrix
 * through dense() as one row-major array.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "weighting/replication/hadamard.hpp"

namespace qel::weighting::replication {
namespace {

// Entries are plus or minus one, so a positive entry prints + and anything else prints -.
std::string row_text(const HadamardMatrix& m, std::uint64_t i) {
  std::string s;
  for (std::uint64_t j = 0; j < m.order(); ++j) s += m(i, j) > 0 ? '+' : '-';
  return s;
}

// H H^T = P I, entry for entry.
void expect_hadamard(const HadamardMatrix& m) {
  // Row a of dense() starts at a*p. Only pairs with b at least a are checked because the product
  // is symmetric. Sums of plus and minus ones are whole numbers that a double holds exactly, so
  // exact equality is the right test.
  const std::uint64_t p = m.order();
  const std::vector<double> h = m.dense();
  for (std::uint64_t a = 0; a < p; ++a)
    for (std::uint64_t b = a; b < p; ++b) {
      double dot = 0.0;
      for (std::uint64_t j = 0; j < p; ++j) dot += h[a * p + j] * h[b * p + j];
      ASSERT_EQ(dot, a == b ? static_cast<double>(p) : 0.0) << "order " << p << " rows " << a << ", " << b;
    }
}

TEST(Hadamard, ConstructionByOrder) {
  using K = HadamardMatrix::Kind;
  // None of these orders yields a matrix: 3 and 6 are neither 1, 2 nor a multiple of 4, and 28 and
  // 88 also appear in the missing list below.
  for (std::uint64_t n : {0, 1, 3, 6, 28, 88}) EXPECT_FALSE(try_get_hadamard(n)) << n;
  const struct {
    std::uint64_t n;
    K kind;
  } cases[] = {{2, K::Sylvester},  {4, K::Sylvester}, {8, K::Sylvester}, {64, K::Sylvester}, {12, K::Paley},
               {20, K::Paley},     {44, K::Paley},    {72, K::Paley},    {36, K::Table},     {40, K::Table},
               {52, K::Table},     {56, K::Table},    {76, K::Table},    {92, K::Table},     {100, K::Table}};
  for (const auto& c : cases) {
    const auto m = try_get_hadamard(c.n);
    ASSERT_TRUE(m) << c.n;
    EXPECT_EQ(m->order(), c.n);
    EXPECT_EQ(m->kind(), c.kind) << c.n;
  }
  // The multiples of 4 up to 200 that no construction reaches.
  std::vector<std::uint64_t> missing;
  // Only multiples of 4 are searched, since every order that exists in this range is one.
  for (std::uint64_t n = 4; n <= 200; n += 4)
    if (!try_get_hadamard(n)) missing.push_back(n);
  EXPECT_EQ(missing, (std::vector<std::uint64_t>{28, 88, 96, 112, 116, 120, 124, 136, 144, 148, 156, 160, 172, 176,
                                                  184, 188, 196}));
  // Sylvester generation rounds up to a power of two, so 5 gives order 8, and 0 or 1 both give the
  // one-by-one matrix holding 1.
  EXPECT_EQ(generate_hadamard_sylvester(5).order(), 8u);
  for (std::uint64_t n : {0, 1}) {
    const HadamardMatrix one = generate_hadamard_sylvester(n);
    EXPECT_EQ(one.order(), 1u);
    EXPECT_EQ(one(0, 0), 1.0);
  }
}

TEST(Hadamard, QuotedRows) {
  const auto s8 = try_get_hadamard(8);
  const char* s8_rows[] = {"++++++++", "+-+-+-+-", "++--++--", "+--++--+"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(row_text(*s8, i), s8_rows[i]);

  const auto p12 = try_get_hadamard(12);
  const char* p12_rows[] = {"++++++++++++", "+--+---+++-+", "++--+---+++-", "+-+--+---+++"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(row_text(*p12, i), p12_rows[i]);
  // The order-12 Paley matrix is checked for a first column of +, a diagonal of - below row 0,
  // and, unlike a Sylvester matrix, no symmetry.
  bool symmetric = true;
  for (std::uint64_t i = 0; i < 12; ++i) {
    EXPECT_EQ((*p12)(i, 0), 1.0);
    if (i > 0) {
      EXPECT_EQ((*p12)(i, i), -1.0);
    }
    for (std::uint64_t j = 0; j < 12; ++j) symmetric = symmetric && (*p12)(i, j) == (*p12)(j, i);
  }
  EXPECT_FALSE(symmetric);

  const auto p20 = try_get_hadamard(20);
  const char* p20_rows[] = {"+--++----+-+-++++--+", "++--++----+-+-++++--", "+-+--++----+-+-++++-"};
  // The quoted order-20 rows start at row 1, hence i + 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(row_text(*p20, i + 1), p20_rows[i]);

  // The table's Williamson array has first rows r0 and r1 below; each column is multiplied by
  // its sign in r0, so row 0 becomes all + and row 1 the product of the two.
  const std::string r0 = "++------++-+----+-+--+--+--+---++---";
  const std::string r1 = "+++-------+-+----+-+--+--+--+---++--";
  std::string product;
  // A + where the two rows agree, which is what multiplying each column by its r0 sign makes of
  // row 1.
  for (std::size_t j = 0; j < r0.size(); ++j) product += r0[j] == r1[j] ? '+' : '-';
  const auto t36 = try_get_hadamard(36);
  EXPECT_EQ(row_text(*t36, 0), std::string(36, '+'));
  EXPECT_EQ(row_text(*t36, 1), product);
}

TEST(Hadamard, EveryMatrixIsOrthogonal) {
  // Every order from 2 to 200 that has a construction must be orthogonal and have an all-plus
  // first row.
  for (std::uint64_t n = 2; n <= 200; ++n)
    if (auto m = try_get_hadamard(n)) {
      expect_hadamard(*m);
      EXPECT_EQ(row_text(*m, 0), std::string(n, '+')) << n;
    }
  // Dereferenced unchecked, so these powers of two must always be reachable.
  for (std::uint64_t n : {256u, 512u, 1024u}) expect_hadamard(*try_get_hadamard(n));
}

TEST(Hadamard, OrderSearch) {
  // Start order (number of strata) + 1, as balanced repeated replication searches.
  const struct {
    std::uint64_t from, to, order;
  } strata[] = {{0, 1, 2},    {2, 3, 4},    {4, 7, 8},    {8, 11, 12},  {12, 15, 16}, {16, 19, 20},
                {20, 23, 24}, {24, 31, 32}, {32, 35, 36}, {36, 39, 40}, {40, 43, 44}};
  // With h strata the search starts at h + 1; for example h from 8 to 11 starts at 9 to 12 and
  // always lands on 12.
  for (const auto& c : strata)
    for (std::uint64_t h = c.from; h <= c.to; ++h) EXPECT_EQ(hadamard_order(h + 1), c.order) << h;
  // Start order n_reps, as successive difference replication searches.
  const struct {
    std::uint64_t from, to, order;
  } reps[] = {{2, 2, 2}, {3, 4, 4}, {5, 8, 8}, {9, 12, 12}, {25, 32, 32}, {33, 36, 36}};
  for (const auto& c : reps)
    for (std::uint64_t s = c.from; s <= c.to; ++s) EXPECT_EQ(hadamard_order(s), c.order) << s;
  // 27 would round to 28, which has no construction, so the search moves on to 32.
  EXPECT_EQ(hadamard_order(27), 32u);
  // 1000001 lands on 1000004, the next multiple of 4.
  EXPECT_EQ(hadamard_order(1000001), 1000004u);
  // find_hadamard returns the matrix with its order; from 33 it lands on 36, built from the table.
  EXPECT_EQ(find_hadamard(33).second, 36u);
  EXPECT_EQ(find_hadamard(33).first.kind(), HadamardMatrix::Kind::Table);

  // Near the 64-bit limit the search neither wraps nor crawls.
  EXPECT_EQ(hadamard_order(kMaxHadamardStart), kMaxHadamardStart);
  // Above 2^62 the order found is a multiple of 4 with order minus one prime, the form a Paley
  // matrix takes.
  const std::uint64_t high = hadamard_order((std::uint64_t{1} << 62) + 1);
  EXPECT_EQ(high % 4, 0u);
  EXPECT_TRUE(is_prime(high - 1));
  // From 1000 below the cap the search either stops at such a prime-plus-one order or returns the
  // cap itself, never a value past it.
  const std::uint64_t top = hadamard_order(kMaxHadamardStart - 1000);
  EXPECT_LE(top, kMaxHadamardStart);
  EXPECT_TRUE(top == kMaxHadamardStart || is_prime(top - 1));
}

TEST(Hadamard, PrimeTest) {
  const struct {
    std::uint64_t q;
    bool prime;
  } cases[] = {
      {2, true},
      {3, true},
      {9, false},
      {11, true},
      {25, false},
      {561, false},                    // a Carmichael number
      {1000003, true},
      {4294967291ull, true},           // the largest prime below 2^32
      {4294967297ull, false},          // 641 * 6700417
      {3215031751ull, false},          // a strong pseudoprime to bases 2, 3, 5 and 7
      {2305843009213693951ull, true},  // 2^61 - 1
      {9223372036854775783ull, true},  // the largest prime below 2^63
      {18446744073709551557ull, true}, // the largest prime below 2^64
      {18446744073709551615ull, false},
      {3825123056546413051ull, false}, // a strong pseudoprime to the bases 2 .. 23
  };
  for (const auto& c : cases) EXPECT_EQ(is_prime(c.q), c.prime) << c.q;
}

}  // namespace
}  // namespace qel::weighting::replication

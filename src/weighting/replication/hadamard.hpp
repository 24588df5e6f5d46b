// Hadamard matrices: Sylvester doubling for powers of two, the Paley construction where the
// order minus one is a prime, and a fixed table of Williamson-type matrices; and the search
// for the first constructible order from a start order.
//
// A matrix is held by its construction and its entries computed when read, so that orders in
// the millions cost no P x P storage: the Sylvester entry (i, j) is (-1)^popcount(i AND j),
// the Paley one needs the quadratic character of q, and the table's matrices are small.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qel::weighting::replication {

class HadamardMatrix {
 public:
  enum class Kind { Sylvester, Paley, Table };

  std::uint64_t order() const noexcept { return order_; }
  Kind kind() const noexcept { return kind_; }

  // Entry (row, column), both from 0: +1.0 or -1.0.
  double operator()(std::uint64_t i, std::uint64_t j) const noexcept {
    switch (kind_) {
      case Kind::Sylvester:
        return (__builtin_popcountll(i & j) & 1) != 0 ? -1.0 : 1.0;
      case Kind::Paley:
        if (i == 0 || j == 0) return 1.0;
        if (i == j) return -1.0;
        // chi((i - j) mod q), the difference taken row minus column and reduced into 1..q-1
        return chi_[i > j ? i - j : i + (order_ - 1) - j] > 0 ? 1.0 : -1.0;
      case Kind::Table:
        break;
    }
    return signs_[i * order_ + j] > 0 ? 1.0 : -1.0;
  }

  // All entries, row-major.
  std::vector<double> dense() const;

  static HadamardMatrix sylvester(std::uint64_t order) { return HadamardMatrix(Kind::Sylvester, order, {}); }
  // Order q + 1 for a prime q = 3 mod 4.
  static HadamardMatrix paley(std::uint64_t order);
  // From row-major signs (+1 / -1) of a square matrix.
  static HadamardMatrix table(std::uint64_t order, std::vector<signed char> signs) {
    return HadamardMatrix(Kind::Table, order, std::move(signs));
  }

 private:
  HadamardMatrix(Kind kind, std::uint64_t order, std::vector<signed char> data)
      : kind_(kind), order_(order), chi_(kind == Kind::Paley ? std::move(data) : std::vector<signed char>{}),
        signs_(kind == Kind::Table ? std::move(data) : std::vector<signed char>{}) {}
  Kind kind_;
  std::uint64_t order_;
  std::vector<signed char> chi_;    // Paley: chi(x) for x in 0 .. q - 1 (chi(0) unused)
  std::vector<signed char> signs_;  // Table: row-major
};

// The table's matrix for n in 36, 40, 52, 56, 76, 92, 100, none otherwise. Each has a first row
// of +1: the Williamson array's columns are multiplied by the signs of its first row.
std::optional<HadamardMatrix> get_hardcoded_hadamard(std::uint64_t n);

// The Sylvester matrix of the smallest power of two that is at least n (order 1 for n <= 1).
HadamardMatrix generate_hadamard_sylvester(std::uint64_t n);

// Whether try_get_hadamard(n) gives a matrix, without building it: powers of two from 2, the
// multiples of 4 whose predecessor is prime, and the table's orders.
bool hadamard_constructible(std::uint64_t n);

// A Hadamard matrix of order exactly n, or none.
std::optional<HadamardMatrix> try_get_hadamard(std::uint64_t n);

// The largest start order the search accepts: above it no power of two, and so no order found
// by the search, fits in 64 bits.
inline constexpr std::uint64_t kMaxHadamardStart = std::uint64_t{1} << 63;

// The first constructible order from s (1 <= s <= kMaxHadamardStart) on: s, s + 1, ... up to
// 2s, which a power of two always ends.
std::uint64_t hadamard_order(std::uint64_t s);

// The matrix of that order with its order.
std::pair<HadamardMatrix, std::uint64_t> find_hadamard(std::uint64_t s);

// Whether q is prime (exact for every 64-bit q).
bool is_prime(std::uint64_t q);

}  // namespace qel::weighting::replication

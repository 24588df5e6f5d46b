#include "weighting/replication/hadamard.hpp"

#include <cmath>
#include <stdexcept>

namespace qel::weighting::replication {
namespace {

using u128 = unsigned __int128;

bool power_of_two(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  return static_cast<std::uint64_t>(static_cast<u128>(a) * b % m);
}

std::uint64_t pow_mod(std::uint64_t base, std::uint64_t e, std::uint64_t m) {
  std::uint64_t result = 1 % m;
  base %= m;
  while (e > 0) {
    if (e & 1) result = mul_mod(result, base, m);
    base = mul_mod(base, base, m);
    e >>= 1;
  }
  return result;
}

// floor(sqrt(q)), exactly.
std::uint64_t isqrt(std::uint64_t q) {
  auto r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(q)));
  while (static_cast<u128>(r) * r > q) --r;
  while (static_cast<u128>(r + 1) * (r + 1) <= q) ++r;
  return r;
}

}  // namespace

bool is_prime(std::uint64_t q) {
  if (q < 2) return false;
  if (q % 2 == 0) return q == 2;
  if (q < (std::uint64_t{1} << 32)) {
    // Trial division by the odd numbers up to floor(sqrt(q)) + 1.
    const std::uint64_t limit = isqrt(q) + 1;
    for (std::uint64_t d = 3; d <= limit && d < q; d += 2)
      if (q % d == 0) return false;
    return true;
  }
  // Larger q: Miller-Rabin with the first twelve primes as bases, which decides every q below
  // 3.3e24 exactly (trial division would take up to 2^31 steps).
  std::uint64_t d = q - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (std::uint64_t a : {2ull, 3ull, 5ull, 7ull, 11ull, 13ull, 17ull, 19ull, 23ull, 29ull, 31ull, 37ull}) {
    if (q % a == 0) return q == a;
    std::uint64_t x = pow_mod(a, d, q);
    if (x == 1 || x == q - 1) continue;
    bool composite = true;
    for (int r = 1; r < s && composite; ++r) {
      x = mul_mod(x, x, q);
      if (x == q - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

HadamardMatrix HadamardMatrix::paley(std::uint64_t order) {
  // chi(x) = +1 when x = k^2 mod q for some k in 1 .. q - 1, else -1; the squares of k and
  // q - k agree, so k up to (q - 1) / 2 finds every residue.
  const std::uint64_t q = order - 1;
  std::vector<signed char> chi(q, -1);
  for (std::uint64_t k = 1; k <= (q - 1) / 2; ++k) chi[mul_mod(k, k, q)] = 1;
  return HadamardMatrix(Kind::Paley, order, std::move(chi));
}

std::vector<double> HadamardMatrix::dense() const {
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(order_, order_, &cells)) throw std::length_error("Hadamard matrix too large");
  std::vector<double> out(cells);
  for (std::uint64_t i = 0; i < order_; ++i)
    for (std::uint64_t j = 0; j < order_; ++j) out[i * order_ + j] = (*this)(i, j);
  return out;
}

HadamardMatrix generate_hadamard_sylvester(std::uint64_t n) {
  std::uint64_t k = 1;
  while (k < n) k *= 2;
  return HadamardMatrix::sylvester(k);
}

bool hadamard_constructible(std::uint64_t n) {
  if (n <= 1) return false;
  if (power_of_two(n)) return true;
  if (n % 4 != 0) return false;
  if (is_prime(n - 1)) return true;
  return n == 36 || n == 40 || n == 52 || n == 56 || n == 76 || n == 92 || n == 100;
}

std::optional<HadamardMatrix> try_get_hadamard(std::uint64_t n) {
  if (n <= 1) return std::nullopt;
  if (power_of_two(n)) return generate_hadamard_sylvester(n);
  if (n % 4 != 0) return std::nullopt;
  if (is_prime(n - 1)) return HadamardMatrix::paley(n);
  return get_hardcoded_hadamard(n);
}

std::uint64_t hadamard_order(std::uint64_t s) {
  if (s == 0 || s > kMaxHadamardStart) throw std::invalid_argument("Hadamard start order out of range");
  // s + step <= 2s, written so that nothing wraps; the power of two in [s, 2s] ends the loop.
  for (std::uint64_t step = 0; step <= s; ++step)
    if (hadamard_constructible(s + step)) return s + step;
  throw std::logic_error("no Hadamard order between s and 2s");
}

std::pair<HadamardMatrix, std::uint64_t> find_hadamard(std::uint64_t s) {
  const std::uint64_t order = hadamard_order(s);
  return {*try_get_hadamard(order), order};
}

}  // namespace qel::weighting::replication

// The fixed Hadamard matrices of the orders that neither Sylvester doubling nor the Paley
// construction reaches below 100: Williamson arrays of four symmetric circulant blocks.

#include <array>
#include <string_view>

#include "weighting/replication/hadamard.hpp"

namespace qel::weighting::replication {
namespace {

struct Williamson {
  std::uint64_t order;
  std::array<std::string_view, 4> a_b_c_d;  // first rows of the circulant blocks, + and -
  bool doubled;                              // [[W, W], [W, -W]] of the array W
};

constexpr Williamson kTable[] = {
    {36, {"++------+", "+-+----+-", "+--+--+--", "+---++---"}, false},
    {40, {"+----", "+----", "++--+", "+-++-"}, true},
    {52, {"+-+--++++--+-", "+---++++++---", "++-+--++--+-+", "+----+--+----"}, false},
    {56, {"+------", "++----+", "+-+--+-", "+--++--"}, true},
    {76, {"++--+-++++++++-+--+", "+-+---++++++++---+-", "++-++--+-++-+--++-+", "++--+++-+--+-+++--+"}, false},
    {92,
     {"+++-+++-+------+-+++-++", "+++---++-+-++-+-++---++", "+-++-++--++++++--++-++-",
      "++---+---+-++-+---+---+"},
     false},
    {100,
     {"+-++++----++--++----++++-", "+++-+++---+-++-+---+++-++", "+-++-+++-++----++-+++-++-",
      "+--++-+-+--------+-+-++--"},
     false},
};

// The block layout: entry (r, c) of the 4 x 4 array is block kBlock[r][c] with sign kSign[r][c];
// blocks 0..3 are A, B, C, D.
constexpr int kBlock[4][4] = {{0, 1, 2, 3}, {1, 0, 3, 2}, {2, 3, 0, 1}, {3, 2, 1, 0}};
constexpr int kSign[4][4] = {{1, 1, 1, 1}, {-1, 1, -1, 1}, {-1, 1, 1, -1}, {-1, -1, 1, 1}};

// Entry (i, j) of the Williamson array of order 4m: entry (i mod m, j mod m) of block
// (i div m, j div m), whose circulant entry (r, c) is the sequence's element (c - r) mod m.
int williamson(const Williamson& w, std::uint64_t i, std::uint64_t j) {
  const std::uint64_t m = w.a_b_c_d[0].size();
  const std::uint64_t br = i / m, bc = j / m, r = i % m, c = j % m;
  const std::string_view seq = w.a_b_c_d[kBlock[br][bc]];
  const int entry = seq[(c + m - r) % m] == '+' ? 1 : -1;
  return kSign[br][bc] * entry;
}

int raw_entry(const Williamson& w, std::uint64_t i, std::uint64_t j) {
  if (!w.doubled) return williamson(w, i, j);
  const std::uint64_t half = w.order / 2;
  const int sign = (i >= half && j >= half) ? -1 : 1;
  return sign * williamson(w, i % half, j % half);
}

}  // namespace

std::optional<HadamardMatrix> get_hardcoded_hadamard(std::uint64_t n) {
  for (const Williamson& w : kTable) {
    if (w.order != n) continue;
    // Column j is multiplied by the sign of its first-row entry, which keeps the rows
    // orthogonal and makes the first row all +1, so that rows 1 .. P - 1 each sum to 0.
    std::vector<signed char> signs(n * n);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        signs[i * n + j] = static_cast<signed char>(raw_entry(w, i, j) * raw_entry(w, 0, j));
    return HadamardMatrix::table(n, std::move(signs));
  }
  return std::nullopt;
}

}  // namespace qel::weighting::replication

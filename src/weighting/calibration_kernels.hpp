// The loops of linear calibration that touch every row: the cross-products u = X'w and
// T = X' diag(w / s) X of each weight column, and the factors g = 1 + X lambda / s. They are
// built three times, for the baseline instruction set, AVX2 and AVX-512, and the widest the
// processor runs is used. Every lane of a vector operation is an ordinary IEEE operation and no
// multiply-add is fused, so all give the same bits.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "weighting/utils.hpp"

namespace qel::weighting::calibration {

struct KernelInputs {
  const MatrixView& x;  // n x k auxiliaries
  const MatrixView& w;  // n x R weights
  const double* scale;  // n clamped scale factors; nullptr for s_i = 1
  // Without a scale, an auxiliary 0 of ones in every row makes T_0b = sum x_ib (w_i 1) and
  // T_a0 = sum 1 (w_i x_ia) the very sums u_b and u_a: cross_lanes then forms u and the rows
  // 1 .. k - 1 of T from their entry 1 on (its units per group are k), and the caller copies the
  // rest from u.
  bool first_is_ones = false;
};

struct KernelSet {
  // Over all rows in order, the sums of the units [unit0, unit1) of groups of weight columns:
  // group g holds the columns [begin[g], begin[g + 1]) (at most kernel_lanes of them), and its
  // k + 1 units are u, u_j = sum_i w_i x_ij (unit g (k + 1)), then the rows a of T,
  // T_ab = sum_i x_ib ((w_i / s_i) x_ia) (unit g (k + 1) + 1 + a). Column r's sums go to
  // u[r k + j] and t[(r k + a) k + b]. (With first_is_ones, k units: u, then row a at unit
  // g k + a for a >= 1, its entries b >= 1 only.)
  void (*cross_lanes)(const KernelInputs& in, const std::size_t* begin, std::size_t unit0, std::size_t unit1,
                      double* u, double* t);
  // For the single column r: u when u is given, and the rows a in [a0, a1) of T.
  void (*cross_column)(const KernelInputs& in, std::size_t r, std::size_t a0, std::size_t a1, double* u, double* t);
  // out(i, r) = g_ir (additive) or w_ir g_ir for rows [i0, i1) and columns [r0, r1) (at most
  // kernel_lanes of them), g_ir = (sum_j x_ij lambda_rj) / s_i + 1, lambda_r at lambda[r k];
  // `streamed`: written past the caches (for results larger than they are).
  void (*apply_lanes)(const KernelInputs& in, const double* lambda, bool additive, std::size_t r0, std::size_t r1,
                      std::size_t i0, std::size_t i1, WeightMatrix& out, bool streamed);
  void (*apply_column)(const KernelInputs& in, const double* lambda, bool additive, std::size_t r, std::size_t i0,
                       std::size_t i1, WeightMatrix& out);
};

// Weight columns per group of the many-column kernels, one per lane: the eight values of a row
// share one cache line of a row-major matrix.
inline constexpr std::size_t kernel_lanes = 8;

const KernelSet& baseline_kernels();
// The sets for AVX2 and AVX-512, each in a file of its own; they exist where the compiler
// targets x86-64 (QEL_VECTOR_ISAS, parallel/vector_isa.hpp).
const KernelSet& avx2_kernels();
const KernelSet& avx512_kernels();
// The kernel sets the processor runs, narrowest first; the last is the one used.
std::vector<const KernelSet*> runnable_kernels();
const KernelSet& best_kernels();

// calibrate_linear (calibration.hpp) with the given kernels.
Result<WeightMatrix> calibrate_linear_with(const KernelSet& kernels, const MatrixView& w, const MatrixView& x,
                                           std::span<const double> totals,
                                           std::optional<std::span<const double>> scale, bool additive);

}  // namespace qel::weighting::calibration

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "estimation/taylor/coding.hpp"
#include "estimation/taylor/design_codes.hpp"
#include "parallel/parallel.hpp"

namespace qel::estimation::taylor {
namespace detail {
namespace {

// The pairs (stratum code, PSU value code) coded by first appearance, written over the PSU value
// codes; `psu_stratum` receives the stratum of every pair code.
frame::Result<DesignCodes> code_pairs(const DesignCodes& strata, DesignCodes psu,
                                      std::vector<std::uint32_t>* psu_stratum) {
  const std::size_t n = std::min(strata.codes.size(), psu.codes.size());
  // The PSU codes are read while the pair codes are written over them: both n long.
  psu.codes.resize(n);
  const std::uint64_t ns = strata.n_levels, np = psu.n_levels;
  const std::uint32_t* s = strata.codes.data();
  const std::uint32_t* p = psu.codes.data();
  if (ns == 0 || np == 0) {
    DesignCodes out;
    out.codes = std::move(psu.codes);
    out.codes.assign(n, NULL_CODE);
    return out;
  }
  if (ns <= kDenseLimit / np) {
    std::vector<std::uint64_t> owner;
    auto fill = [s, p, np](std::size_t lo, std::size_t hi, std::uint32_t* out) {
      for (std::size_t i = lo; i < hi; ++i)
        out[i - lo] = s[i] == NULL_CODE || p[i] == NULL_CODE ? NULL_CODE
                                                              : static_cast<std::uint32_t>(s[i] * np + p[i]);
    };
    QEL_ASSIGN_OR_RETURN(Coding codes, code_dense(n, ns * np, fill, psu_stratum ? &owner : nullptr,
                                                  std::move(psu.codes)));
    if (psu_stratum) {
      psu_stratum->resize(owner.size());
      for (std::size_t c = 0; c < owner.size(); ++c) (*psu_stratum)[c] = static_cast<std::uint32_t>(owner[c] / np);
    }
    return std::move(codes.dc);
  }
  std::vector<std::uint64_t> owner;
  QEL_ASSIGN_OR_RETURN(Coding codes, (code_hashed<std::uint64_t, frame::Hash64>(
                                         n,
                                         [&](std::size_t i, std::uint64_t& k) {
                                           if (s[i] == NULL_CODE || p[i] == NULL_CODE) return false;
                                           k = (std::uint64_t{s[i]} << 32) | p[i];
                                           return true;
                                         },
                                         psu_stratum ? &owner : nullptr, std::move(psu.codes))));
  if (psu_stratum) {
    psu_stratum->resize(owner.size());
    for (std::size_t c = 0; c < owner.size(); ++c) (*psu_stratum)[c] = static_cast<std::uint32_t>(owner[c] >> 32);
  }
  return std::move(codes.dc);
}

// The type checks of the pair coding: an integer PSU takes a strata column of any codable type,
// a String PSU a String one.
frame::Status check_pair_types(const frame::Column& strata, const frame::Column& psu) {
  if (psu.dtype().is_integer()) {
    if (!strata.dtype().is_integer() && strata.dtype().id != frame::TypeId::String)
      return frame::fail(design_type_error(strata));
    return {};
  }
  if (psu.dtype().id == frame::TypeId::String) {
    QEL_TRY(strata.str());
    return {};
  }
  return frame::fail(
      frame::Error::compute("psu column must be String or integer, got " + psu.dtype().long_name()));
}

// The PSU side of the pair coding, done before the strata codes are known. An integer PSU whose
// values span a small range waits as its offsets: its pairs are then coded straight from
// (stratum code, PSU value). Any other PSU column is coded on its own.
struct PsuPrep {
  std::optional<OffsetReader> dense;
  std::optional<frame::Result<DesignCodes>> values;
};

PsuPrep psu_prep_of(frame::Result<IntColumn> c) {
  PsuPrep out;
  if (!c)
    out.values.emplace(frame::fail(std::move(c).error()));
  else if (c->dense)
    out.dense = std::move(c->dense);
  else
    out.values.emplace(codes_only(c->hashed()));
  return out;
}

PsuPrep prepare_psu(const frame::Column& strata, const frame::Column& psu) {
  if (auto st = check_pair_types(strata, psu); !st) {
    PsuPrep out;
    out.values.emplace(frame::fail(std::move(st).error()));
    return out;
  }
  if (psu.dtype().is_integer()) return psu_prep_of(integer_column(psu));
  PsuPrep out;
  out.values.emplace(codes_only(column_coding(psu)));
  return out;
}

// Pairs keyed by (stratum code, PSU value - smallest PSU value) through a direct table: the same
// pairs, hence the same first-appearance codes, as code_pairs over the PSU value codes.
frame::Result<DesignCodes> code_pairs_direct(const DesignCodes& strata, const OffsetReader& p,
                                             std::vector<std::uint32_t>* psu_stratum) {
  const std::uint64_t ns = strata.n_levels;
  const std::uint64_t np = p.range;
  const std::size_t n = std::min(strata.codes.size(), p.n);
  if (ns > kDenseLimit / np || n != p.n) {
    QEL_ASSIGN_OR_RETURN(Coding values, code_dense(p.n, np, p));
    return code_pairs(strata, std::move(values.dc), psu_stratum);
  }
  const std::uint32_t* s = strata.codes.data();
  auto fill = [&p, s, np](std::size_t lo, std::size_t hi, std::uint32_t* out) {
    p(lo, hi, out);
    for (std::size_t i = lo; i < hi; ++i) {
      std::uint32_t& k = out[i - lo];
      k = s[i] == NULL_CODE || k == NULL_CODE ? NULL_CODE : static_cast<std::uint32_t>(s[i] * np + k);
    }
  };
  std::vector<std::uint64_t> owner;
  QEL_ASSIGN_OR_RETURN(Coding r, code_dense(n, ns * np, fill, psu_stratum ? &owner : nullptr));
  if (psu_stratum) {
    psu_stratum->resize(owner.size());
    for (std::size_t c = 0; c < owner.size(); ++c) (*psu_stratum)[c] = static_cast<std::uint32_t>(owner[c] / np);
  }
  return std::move(r.dc);
}

// The strata and their (stratum, PSU) pairs at once, for integer strata and PSU columns whose
// values span small ranges. A pair is keyed by the two value offsets, (s - s_min) * n_p +
// (p - p_min), so the distinct strata and the distinct pairs are found side by side while the two
// code vectors are allocated, and both codes are then written side by side. The pair codes are
// those of coding the pairs (stratum code, PSU value): the same pairs, met in the same order.

std::optional<StratifiedCodes> code_stratified_dense(const OffsetReader& s, const OffsetReader& p) {
  const std::uint64_t ns = s.range, np = p.range;
  if (ns > kDenseLimit / np || s.n != p.n) return std::nullopt;
  const std::size_t n = s.n;
  auto pair_fill = [&s, &p, np](std::size_t lo, std::size_t hi, std::uint32_t* out) {
    std::uint32_t b[kSub];
    s(lo, hi, out);
    p(lo, hi, b);
    for (std::size_t k = 0; k < hi - lo; ++k)
      out[k] = out[k] == NULL_CODE || b[k] == NULL_CODE ? NULL_CODE : static_cast<std::uint32_t>(out[k] * np + b[k]);
  };
  std::vector<std::uint32_t> strata_codes, pair_codes;
  std::optional<frame::Result<DenseTable>> st, pt;
  parallel::fork_join(
      [&] {
        parallel::fork_join([&] { strata_codes = code_vector(n); }, [&] { pair_codes = code_vector(n); });
      },
      [&] {
        parallel::fork_join([&] { st.emplace(discover_dense(n, ns, s, false)); },
                            [&] { pt.emplace(discover_dense(n, ns * np, pair_fill, true)); });
      });
  // Key spaces this small never run out of codes.
  if (!*st || !*pt) return std::nullopt;
  parallel::fork_join([&] { write_dense(strata_codes.data(), n, s, **st); },
                      [&] { write_dense(pair_codes.data(), n, pair_fill, **pt); });
  StratifiedCodes out;
  const auto& owner = (**pt).owner;
  out.psu_stratum.resize(owner.size());
  for (std::size_t c = 0; c < owner.size(); ++c) out.psu_stratum[c] = (**st).code_of[owner[c] / np];
  out.pairs.codes = std::move(pair_codes);
  out.pairs.n_levels = (**pt).n_levels;
  out.strata = coding_of(std::move(strata_codes), std::move(**st));
  return out;
}

frame::Result<DesignCodes> finish_pairs(const DesignCodes& strata, PsuPrep prep,
                                        std::vector<std::uint32_t>* psu_stratum) {
  if (prep.values) {
    if (!*prep.values) return frame::fail(std::move(*prep.values).error());
    return code_pairs(strata, std::move(**prep.values), psu_stratum);
  }
  return code_pairs_direct(strata, *prep.dense, psu_stratum);
}

}  // namespace

StrataAndPairs code_strata_and_pairs(const frame::Column& strata, const frame::Column* psu) {
  StrataAndPairs out;
  auto pairs_after = [&](PsuPrep pr) {
    if (!*out.strata) return;
    if (pr.values && !*pr.values) {
      out.pairs.emplace(frame::fail(std::move(*pr.values).error()));
      return;
    }
    out.pairs.emplace(finish_pairs((**out.strata).dc, std::move(pr), &out.psu_stratum));
  };
  if (psu && strata.dtype().is_integer() && psu->dtype().is_integer()) {
    // Both integer: by their runs when the rows come in runs; else their ranges first, side by
    // side, then the fused coding when both are dense.
    auto sv = integer_values(strata);
    auto pv = integer_values(*psu);
    if (sv && pv) {
      if (auto runs = code_by_runs(*sv, &*pv)) {
        if (!*runs) {
          out.strata.emplace(frame::fail(std::move(*runs).error()));
          return out;
        }
        out.strata.emplace(std::move((**runs).strata));
        out.pairs.emplace(std::move((**runs).pairs));
        out.psu_stratum = std::move((**runs).psu_stratum);
        return out;
      }
    }
    std::optional<frame::Result<IntColumn>> s, p;
    parallel::fork_join([&] { s.emplace(integer_column(strata)); }, [&] { p.emplace(integer_column(*psu)); });
    if (*s && *p && (**s).dense && (**p).dense) {
      if (auto fused = code_stratified_dense(*(**s).dense, *(**p).dense)) {
        out.strata.emplace(std::move(fused->strata));
        out.pairs.emplace(std::move(fused->pairs));
        out.psu_stratum = std::move(fused->psu_stratum);
        return out;
      }
    }
    PsuPrep pr;
    parallel::fork_join(
        [&] {
          if (*s)
            out.strata.emplace(code_integer(**s));
          else
            out.strata.emplace(frame::fail(std::move(*s).error()));
        },
        [&] { pr = psu_prep_of(std::move(*p)); });
    pairs_after(std::move(pr));
    return out;
  }
  std::optional<PsuPrep> pr;
  parallel::fork_join([&] { out.strata.emplace(column_coding(strata)); },
                      [&] { if (psu) pr.emplace(prepare_psu(strata, *psu)); });
  if (psu) pairs_after(std::move(*pr));
  return out;
}

}  // namespace detail

frame::Result<DesignCodes> design_pair_codes(const frame::Column& strata, const frame::Column& psu) {
  if (strata.dtype().is_integer() && psu.dtype().is_integer()) {
    detail::StrataAndPairs sp = detail::code_strata_and_pairs(strata, &psu);
    if (!*sp.strata) return frame::fail(std::move(*sp.strata).error());
    return std::move(*sp.pairs);
  }
  std::optional<detail::PsuPrep> pv;
  std::optional<frame::Result<detail::Coding>> sc;
  parallel::fork_join([&] { pv.emplace(detail::prepare_psu(strata, psu)); },
                      [&] { sc.emplace(detail::column_coding(strata)); });
  if (pv->values && !*pv->values) return frame::fail(std::move(*pv->values).error());
  if (!*sc) return frame::fail(std::move(*sc).error());
  return detail::finish_pairs((**sc).dc, std::move(*pv), nullptr);
}
}  // namespace qel::estimation::taylor

#ifndef QUILLFERN_H
#define QUILLFERN_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Results are defined operation by operation: every product and sum is
// rounded on its own. Keep the compiler from fusing a multiply and an add
// into one instruction in the code that follows. GCC is also asked to
// vectorize loops at -O2, as clang does by default: the element-wise loops
// down columns then run on packed doubles, which round every operation just
// as scalar code does; without permission to reassociate, no sum is split.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "tree-vectorize")
#endif

// Sum of n values as two running sums, one over the even and one over the
// odd positions, the last value of an odd count going to the first; the
// result is the first sum plus the second.
inline double sum_two_lanes(const double* x, arma::uword n) {
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    even += x[i];
    odd += x[i + 1];
  }
  if (i < n) even += x[i];
  return even + odd;
}

// A kernel writes its large results and scratch blocks right after
// allocating them, so it is the first to touch every one of their pages.
// Where Linux offers transparent huge pages on request, asking for them makes
// that one page fault per 2 MiB instead of one per 4 KiB, which on virtual
// machines is much of the run time of a streaming kernel. Only whole 2 MiB
// stretches inside the block are advised; no value changes, and a refused
// request changes nothing.
inline void prefer_huge_pages(double* data, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + count * sizeof(double)) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)count;
#endif
}

// A new R numeric matrix of rows x cols, left for the kernel to write each
// element once. It carries the integer "dim" attribute that wrapping an
// arma::mat gives, without the result being built first and then copied.
// Like an arma::mat, it refuses more than 2^32 - 1 elements with the matrix
// library's size error, checked in 64 bits before anything is allocated.
inline Rcpp::NumericVector new_result(arma::uword rows, arma::uword cols) {
  if (std::uint64_t(rows) * cols > std::uint64_t(ARMA_MAX_UWORD)) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
  Rcpp::NumericVector result(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows) * cols));
  prefer_huge_pages(result.begin(), result.size());
  Rcpp::Shield<SEXP> dim(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = static_cast<int>(rows);
  INTEGER(dim)[1] = static_cast<int>(cols);
  Rf_setAttrib(result, R_DimSymbol, dim);
  return result;
}

// Validates panel bounds against a row count and returns them as indices.
arma::uvec panel_boundaries(const arma::vec& panel_bounds, arma::uword n_rows);

// Validates the mixture row count R against the log terms (component-major,
// R x K) and returns the R x K matrix of normalised component weights; the R
// log-sum values are written to value_out.
arma::mat normalized_weights(const arma::vec& log_terms, double mixture_rows,
                             arma::vec& value_out);

// For a score matrix of R * K component-major rows, the R rows of weighted
// score sums; components of exactly zero weight are left out.
arma::mat weighted_rows(const arma::mat& scores, const arma::mat& weights);

#endif

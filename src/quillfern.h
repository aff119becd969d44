#ifndef QUILLFERN_H
#define QUILLFERN_H

#include <RcppArmadillo.h>

// Results are defined operation by operation: every product and sum is
// rounded on its own. Keep the compiler from fusing a multiply and an add
// into one instruction in the code that follows.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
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

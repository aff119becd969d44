// Panel aggregation: per-panel sums of data rows.

#include "quillfern.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

const char* const bad_bounds = "Panel boundaries must be ordered integers spanning all rows";

// Dot product in the order of Armadillo's dot: two running sums up to 32
// elements, BLAS beyond.
double panel_dot(const double* a, const double* b, arma::uword n) {
    if (n > 32) return arma::blas::dot(n, a, b);
    double even = 0.0, odd = 0.0;
    arma::uword i = 0;
    for (; i + 1 < n; i += 2) {
        even += a[i] * b[i];
        odd += a[i + 1] * b[i + 1];
    }
    if (i < n) even += a[i] * b[i];
    return even + odd;
}

// Weighted design sums of panel g: one row per column of the panel weights
// wg, written to rows k * G + g of the result.
void weighted_block(const arma::mat& design, const arma::mat& wg, arma::uword s,
                    arma::uword e, arma::uword g, arma::uword n_panels,
                    arma::mat& result) {
    const arma::uword n = e - s;
    const arma::uword p = design.n_cols;
    arma::mat products;
    if (p > 0) products = wg.t() * design.rows(s, e - 1);
    for (arma::uword k = 0; k < wg.n_cols; ++k) {
        const arma::uword row = k * n_panels + g;
        for (arma::uword j = 0; j < p; ++j) result(row, j) = products(k, j);
        result(row, p) = sum_two_lanes(wg.colptr(k), n);
    }
}

}  // namespace

arma::uvec panel_boundaries(const arma::vec& panel_bounds, arma::uword n_rows) {
    const arma::uword n = panel_bounds.n_elem;
    if (n == 0) Rcpp::stop(bad_bounds);
    const double* b = panel_bounds.memptr();
    for (arma::uword i = 0; i < n; ++i) {
        if (!std::isfinite(b[i]) || std::floor(b[i]) != b[i]) Rcpp::stop(bad_bounds);
    }
    if (b[0] != 0.0 || b[n - 1] != static_cast<double>(n_rows)) Rcpp::stop(bad_bounds);
    for (arma::uword i = 1; i < n; ++i) {
        if (b[i] - b[i - 1] < 0.0) Rcpp::stop(bad_bounds);
    }
    arma::uvec bounds(n);
    for (arma::uword i = 0; i < n; ++i) bounds[i] = static_cast<arma::uword>(b[i]);
    return bounds;
}

arma::mat group_sum_cpp(const arma::mat& values, const arma::vec& panel_bounds) {
    const arma::uvec bounds = panel_boundaries(panel_bounds, values.n_rows);
    const arma::uword n_panels = bounds.n_elem - 1;
    arma::mat result(n_panels, values.n_cols, arma::fill::zeros);
    if (values.n_elem == 0) return result;
    // Column by column, so that each column is read once from start to end.
    for (arma::uword j = 0; j < values.n_cols; ++j) {
        const double* column = values.colptr(j);
        double* out = result.colptr(j);
        for (arma::uword g = 0; g < n_panels; ++g) {
            const arma::uword s = bounds[g], e = bounds[g + 1];
            if (s < e) out[g] = sum_two_lanes(column + s, e - s);
        }
    }
    return result;
}

arma::mat group_weighted_design_cpp(const arma::mat& design, const arma::mat& weights,
                                    const arma::vec& panel_bounds,
                                    const arma::mat& mixture_weights, bool use_mixture) {
    const arma::uvec bounds = panel_boundaries(panel_bounds, design.n_rows);
    if (weights.n_rows != design.n_rows) Rcpp::stop("Design and weights must have matching rows");
    const arma::uword n_panels = bounds.n_elem - 1;
    const arma::uword n_comp = weights.n_cols;
    if (use_mixture && (mixture_weights.n_rows != n_panels || mixture_weights.n_cols != n_comp)) {
        Rcpp::stop("Mixture weight dimensions do not agree");
    }
    const arma::uword p = design.n_cols;
    // Counts are 32-bit: form the result's size in 64 bits so that a
    // wrapped count can never be allocated. R's "dim" holds signed 32-bit
    // counts, so neither side may exceed INT_MAX either.
    const std::uint64_t rows = use_mixture ? std::uint64_t(n_panels)
                                           : std::uint64_t(n_panels) * n_comp;
    const std::uint64_t cols = std::uint64_t(p) + 1;
    const std::uint64_t dim_max = std::numeric_limits<int>::max();
    if (rows > dim_max || cols > dim_max || rows * cols > std::uint64_t(ARMA_MAX_UWORD)) {
        Rcpp::stop("Group-weighted design result exceeds 32-bit matrix limits");
    }
    arma::mat result(static_cast<arma::uword>(rows), p + 1, arma::fill::zeros);

    if (!use_mixture && n_comp == 1) {
        // One weight column: dot products on the column segments in place.
        const double* w = weights.memptr();
        for (arma::uword g = 0; g < n_panels; ++g) {
            const arma::uword s = bounds[g], e = bounds[g + 1];
            if (s >= e) continue;
            for (arma::uword j = 0; j < p; ++j) {
                result(g, j) = panel_dot(design.colptr(j) + s, w + s, e - s);
            }
            result(g, p) = sum_two_lanes(w + s, e - s);
        }
        return result;
    }
    if (rows == 0) return result;

    for (arma::uword g = 0; g < n_panels; ++g) {
        const arma::uword s = bounds[g], e = bounds[g + 1];
        if (s >= e) continue;
        arma::mat wg = n_comp > 0 ? arma::mat(weights.rows(s, e - 1))
                                  : arma::mat(e - s, 1, arma::fill::zeros);
        if (use_mixture && n_comp > 0) {
            const arma::rowvec a = mixture_weights.row(g);
            // Components of exactly zero mixture weight leave the panel.
            const arma::uvec nz = arma::find(a);
            if (nz.n_elem > 0) {
                wg = wg.cols(nz) * a.elem(nz);
            } else {
                wg.zeros(e - s, 1);
            }
        }
        weighted_block(design, wg, s, e, g, n_panels, result);
    }
    return result;
}

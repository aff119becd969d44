// Panel aggregation: per-panel sums of data rows.

#include "quillfern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

const char* const bad_bounds = "Panel boundaries must be ordered integers spanning all rows";

// Four columns of a short panel at once: col[k] points to the panel's first
// value in column k, and *out[k] receives the sum of its n values as
// sum_two_lanes forms it or, `weighted`, its dot product with the weights w
// as Armadillo's dot forms it up to 32 elements: two running sums (of
// products), one over the even and one over the odd positions, the last term
// of an odd count going to the first. One loop over the rows for four columns
// keeps the loop's branches, which panels of varying length mispredict, from
// costing more than the reads.
template <bool weighted>
void four_columns(const double* const* col, const double* w, arma::uword n,
                  double* const* out) {
    const auto term = [w](const double* c, arma::uword i) { return weighted ? c[i] * w[i] : c[i]; };
    const double *c0 = col[0], *c1 = col[1], *c2 = col[2], *c3 = col[3];
    double e0 = 0.0, o0 = 0.0, e1 = 0.0, o1 = 0.0, e2 = 0.0, o2 = 0.0, e3 = 0.0, o3 = 0.0;
    arma::uword i = 0;
    for (; i + 1 < n; i += 2) {
        e0 += term(c0, i);
        o0 += term(c0, i + 1);
        e1 += term(c1, i);
        o1 += term(c1, i + 1);
        e2 += term(c2, i);
        o2 += term(c2, i + 1);
        e3 += term(c3, i);
        o3 += term(c3, i + 1);
    }
    if (i < n) {
        e0 += term(c0, i);
        e1 += term(c1, i);
        e2 += term(c2, i);
        e3 += term(c3, i);
    }
    *out[0] = e0 + o0;
    *out[1] = e1 + o1;
    *out[2] = e2 + o2;
    *out[3] = e3 + o3;
}

// Runs `four` over m columns in groups of four, the last group filled up with
// repeats of its first column whose results go to a scratch slot. col(j) and
// out(j) give column j's first value in the panel and its result's place.
template <typename Four, typename Col, typename Out>
void by_fours(arma::uword m, Four four, Col col, Out out) {
    arma::uword j = 0;
    for (; j + 4 <= m; j += 4) {
        const double* cols[4] = {col(j), col(j + 1), col(j + 2), col(j + 3)};
        double* outs[4] = {out(j), out(j + 1), out(j + 2), out(j + 3)};
        four(cols, outs);
    }
    if (j == m) return;
    double scratch;
    const double* cols[4];
    double* outs[4];
    for (arma::uword k = 0; k < 4; ++k) {
        const bool real = j + k < m;
        cols[k] = col(real ? j + k : j);
        outs[k] = real ? out(j + k) : &scratch;
    }
    four(cols, outs);
}

// A column of ones: its dot product with the weights w is, exactly, the sum
// of w taken as sum_two_lanes takes it, since 1 * x is x for every double.
const double ones[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                         1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// The products below are those that Armadillo forms for the same operands,
// computed the way it computes them: square operands of at most 4 x 4 by its
// own unrolled sums, everything else by the BLAS. The BLAS reads the operands
// in place, as blocks of rows of the input matrices with their leading
// dimension, where Armadillo would first copy the blocks.

// y = A'x (transposed) or y = Ax, A being the m x n block at `a` with leading
// dimension ld.
void times_vector(bool transposed, const double* a, arma::uword m, arma::uword n,
                  arma::uword ld, const double* x, double* y) {
    if (m <= 4 && m == n) {
        // Armadillo's sums for tiny squares: the products in order of the
        // inner index, the first one without a leading zero.
        for (arma::uword i = 0; i < m; ++i) {
            double acc = (transposed ? a[i * ld] : a[i]) * x[0];
            for (arma::uword k = 1; k < m; ++k) {
                acc += (transposed ? a[k + i * ld] : a[i + k * ld]) * x[k];
            }
            y[i] = acc;
        }
        return;
    }
    const char trans = transposed ? 'T' : 'N';
    const arma::blas_int rows = static_cast<arma::blas_int>(m);
    const arma::blas_int cols = static_cast<arma::blas_int>(n);
    const arma::blas_int lda = static_cast<arma::blas_int>(ld);
    const arma::blas_int inc = 1;
    const double one = 1.0, zero = 0.0;
    arma::blas::gemv(&trans, &rows, &cols, &one, a, &lda, x, &inc, &zero, y, &inc);
}

// The c x p products W'D of the n x c block W (leading dimension ld_w) and the
// n x p block D (leading dimension ld_d), written column-major to `out`; the
// order of Armadillo's W.t() * D.
void weighted_products(const double* w, arma::uword ld_w, arma::uword c, const double* d,
                       arma::uword ld_d, arma::uword p, arma::uword n, double* out) {
    if (c == 1) {
        times_vector(true, d, n, p, ld_d, w, out);
    } else if (p == 1) {
        times_vector(true, w, n, c, ld_w, d, out);
    } else if (n <= 4 && n == c && n == p) {
        for (arma::uword j = 0; j < p; ++j) {
            times_vector(true, w, n, n, ld_w, d + j * ld_d, out + j * c);
        }
    } else {
        const char trans = 'T', plain = 'N';
        const arma::blas_int m = static_cast<arma::blas_int>(c);
        const arma::blas_int cols = static_cast<arma::blas_int>(p);
        const arma::blas_int k = static_cast<arma::blas_int>(n);
        const arma::blas_int lda = static_cast<arma::blas_int>(ld_w);
        const arma::blas_int ldb = static_cast<arma::blas_int>(ld_d);
        const double one = 1.0, zero = 0.0;
        arma::blas::gemm(&trans, &plain, &m, &cols, &k, &one, w, &lda, d, &ldb, &zero, out, &m);
    }
}

// Copies n rows of `cols` columns, ld apart, into `to`; returns the copy.
const double* copy_rows(const double* from, arma::uword ld, arma::uword n, arma::uword cols,
                        std::vector<double>& to) {
    to.resize(static_cast<std::size_t>(n) * cols);
    for (arma::uword k = 0; k < cols; ++k) {
        const double* column = from + static_cast<std::size_t>(k) * ld;
        std::copy(column, column + n, to.data() + static_cast<std::size_t>(k) * n);
    }
    return to.data();
}

}  // namespace

arma::uvec panel_boundaries(const arma::vec& panel_bounds, arma::uword n_rows) {
    const arma::uword n = panel_bounds.n_elem;
    if (n == 0) Rcpp::stop(bad_bounds);
    const double* b = panel_bounds.memptr();
    const double last = static_cast<double>(n_rows);
    if (b[0] != 0.0 || b[n - 1] != last) Rcpp::stop(bad_bounds);
    // All tests share one message, so they can run in one pass that converts
    // as it goes. A bound above the row count breaks the order or the last
    // bound; testing it here keeps every conversion within range.
    arma::uvec bounds(n, arma::fill::none);
    for (arma::uword i = 0; i < n; ++i) {
        const double v = b[i];
        if (!std::isfinite(v) || std::floor(v) != v || v > last ||
            (i > 0 && v - b[i - 1] < 0.0)) {
            Rcpp::stop(bad_bounds);
        }
        bounds[i] = static_cast<arma::uword>(v);
    }
    return bounds;
}

Rcpp::NumericVector group_sum_cpp(const arma::mat& values, const arma::vec& panel_bounds) {
    // Bounds for more panels than R's "dim" can count (valid ones may be all
    // zeros) are refused before they are read.
    const std::uint64_t n_bounds = panel_bounds.n_elem;
    if (n_bounds > std::uint64_t(std::numeric_limits<int>::max()) + 1) {
        check_result_dims(n_bounds - 1, values.n_cols, "Group sum result exceeds 32-bit matrix limits");
    }
    const arma::uvec bounds = panel_boundaries(panel_bounds, values.n_rows);
    const arma::uword n_panels = bounds.n_elem - 1;
    const arma::uword p = values.n_cols;
    Rcpp::NumericVector result = new_result(n_panels, p);
    const arma::uword* b = bounds.memptr();
    const std::size_t ld = values.n_rows, ld_out = n_panels;
    double* out = result.begin();
    // An empty panel sums no values: its sum is the zero that it must hold.
    if (ld < 40 * ld_out) {
        // Short panels: panel by panel, four columns at a time.
        for (arma::uword g = 0; g < n_panels; ++g) {
            const arma::uword s = b[g], n = b[g + 1] - s;
            by_fours(
                p,
                [n](const double* const* cols, double* const* outs) {
                    four_columns<false>(cols, nullptr, n, outs);
                },
                [&](arma::uword j) { return values.memptr() + j * ld + s; },
                [&](arma::uword j) { return out + j * ld_out + g; });
        }
        return result;
    }
    // Long panels: column by column, each column read once from start to end.
    for (arma::uword j = 0; j < p; ++j) {
        const double* column = values.memptr() + j * ld;
        for (arma::uword g = 0; g < n_panels; ++g) {
            out[j * ld_out + g] = sum_two_lanes(column + b[g], b[g + 1] - b[g]);
        }
    }
    return result;
}

Rcpp::NumericVector group_weighted_design_cpp(const arma::mat& design, const arma::mat& weights,
                                              const arma::vec& panel_bounds,
                                              const arma::mat& mixture_weights,
                                              bool use_mixture) {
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
    const arma::uword n_rows = static_cast<arma::uword>(rows);
    Rcpp::NumericVector result_memory = new_result(n_rows, p + 1);
    arma::mat result(result_memory.begin(), n_rows, p + 1, false, true);
    const arma::uword* b = bounds.memptr();
    const arma::uword ld = design.n_rows;

    // Between panels a pending interrupt may end the call; a panel's work is
    // its products.
    InterruptPoll poll;
    if (!use_mixture && n_comp == 1) {
        // One weight column: dot products on the column segments in place,
        // four columns at a time where they are formed here.
        const double* w = weights.memptr();
        for (arma::uword g = 0; g < n_panels; ++g) {
            const arma::uword s = b[g], n = b[g + 1] - s;
            poll.done(std::uint64_t(n) * (p + 1));
            if (n == 0) {
                for (arma::uword j = 0; j <= p; ++j) result(g, j) = 0.0;
                continue;
            }
            if (n <= 32) {
                // The weight total is the last column, a dot product with ones.
                by_fours(
                    p + 1,
                    [w, s, n](const double* const* cols, double* const* outs) {
                        four_columns<true>(cols, w + s, n, outs);
                    },
                    [&](arma::uword j) {
                        return j < p ? design.memptr() + std::size_t(j) * ld + s : ones;
                    },
                    [&](arma::uword j) { return result.colptr(j) + g; });
                continue;
            }
            for (arma::uword j = 0; j < p; ++j) {
                result(g, j) = arma::blas::dot(n, design.colptr(j) + s, w + s);
            }
            result(g, p) = sum_two_lanes(w + s, n);
        }
        return result_memory;
    }
    if (rows == 0) return result_memory;

    // Per panel, the weight columns W (n x c) and their products with the
    // design rows. Without mixture weights W is the panel's block of
    // `weights`, read in place; with them, their combination into one column.
    // The c x (p + 1) block of a panel: products, then weight totals. The
    // buffers of the mixture path grow to the largest panel that needs them.
    const arma::uword c = use_mixture ? 1 : n_comp;
    std::vector<double> block(static_cast<std::size_t>(c) * (p + 1));
    double* const products = block.data();
    double* const sums = products + static_cast<std::size_t>(c) * p;
    std::vector<double> combined, gathered, mixture(use_mixture ? n_comp : 0);
    std::vector<arma::uword> kept(mixture.size());
    // The BLAS takes leading dimensions as int: with more rows than that, the
    // panels' blocks are read through copies, as Armadillo reads them.
    const bool copy_blocks = ld > static_cast<arma::uword>(std::numeric_limits<arma::blas_int>::max());
    std::vector<double> design_copy, weights_copy;
    for (arma::uword g = 0; g < n_panels; ++g) {
        const arma::uword s = b[g], n = b[g + 1] - s;
        poll.done(std::uint64_t(n) * (n_comp + c * (p + 1)));
        if (n == 0) {
            for (arma::uword k = 0; k < c; ++k) {
                for (arma::uword j = 0; j <= p; ++j) result(k * n_panels + g, j) = 0.0;
            }
            continue;
        }
        const double* w = weights.memptr() + s;
        arma::uword ld_w = ld;
        const double* d = design.memptr() + s;
        arma::uword ld_d = ld;
        if (copy_blocks) {
            d = copy_rows(d, ld, n, p, design_copy);
            ld_d = n;
            if (!use_mixture) {
                w = copy_rows(w, ld, n, n_comp, weights_copy);
                ld_w = n;
            }
        }
        if (use_mixture) {
            // Components of exactly zero mixture weight leave the panel; with
            // none left (or none at all) the combined weight is zero.
            arma::uword m = 0;
            for (arma::uword k = 0; k < n_comp; ++k) {
                const double a = mixture_weights(g, k);
                if (a != 0.0) {
                    kept[m] = k;
                    mixture[m++] = a;
                }
            }
            if (combined.size() < n) combined.resize(n);
            double* wg = combined.data();
            if (m == 0) {
                std::fill(wg, wg + n, 0.0);
            } else {
                // The kept columns in place when they are all of them, else
                // gathered; a one-row panel is a vector times its row.
                const double* kept_w = w;
                arma::uword ld_kept = ld;
                if (m < n_comp || n == 1 || copy_blocks) {
                    const std::size_t size = static_cast<std::size_t>(m) * n;
                    if (gathered.size() < size) gathered.resize(size);
                    for (arma::uword k = 0; k < m; ++k) {
                        const double* from = w + static_cast<std::size_t>(kept[k]) * ld;
                        std::copy(from, from + n, gathered.data() + std::size_t(k) * n);
                    }
                    kept_w = gathered.data();
                    ld_kept = n;
                }
                if (n == 1) {
                    times_vector(true, mixture.data(), m, 1, m, kept_w, wg);
                } else {
                    times_vector(false, kept_w, n, m, ld_kept, mixture.data(), wg);
                }
            }
            w = wg;
            ld_w = n;
        }
        if (p > 0) weighted_products(w, ld_w, c, d, ld_d, p, n, products);
        for (arma::uword k = 0; k < c; ++k) sums[k] = sum_two_lanes(w + k * ld_w, n);
        for (arma::uword k = 0; k < c; ++k) {
            const arma::uword row = k * n_panels + g;
            for (arma::uword j = 0; j < p; ++j) result(row, j) = products[k + j * c];
            result(row, p) = sums[k];
        }
    }
    return result_memory;
}

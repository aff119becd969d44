// Mixture weighting: log-sum-exp weights of mixture rows, weight-averaged
// score rows, and the row-wise contraction of a matrix against blocks.
//
// A mixture row's K entries lie R doubles apart (component-major order), so
// every pass below walks whole columns, keeping one running value per
// mixture row, instead of striding across a row. Each row still sees its
// operations in exactly the stated order, so the bits are those of the
// row-by-row definition.

#include "quillfern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

const char* const bad_score_rows = "Log terms and score rows must agree";

void check_score_rows(const arma::mat& scores, const arma::mat& weights) {
    if (scores.n_rows != weights.n_elem) Rcpp::stop(bad_score_rows);
}

// A score whose weight is exactly zero (+0 or -0) is replaced by 0, so a NaN
// or infinite score there cannot reach a sum; a NaN weight is not zero.
inline double masked_score(double score, double weight) {
    return weight != 0.0 ? score : 0.0;
}

// Writes the R x P weighted score matrix to `out` (column-major). Entry
// (r, p) is the sum over k of masked score times weight, starting with the
// product for k = 0 and adding k = 1, ..., K - 1 in order.
void fill_weighted_rows(const arma::mat& scores, const arma::mat& weights, double* out) {
    const arma::uword n_rows = weights.n_rows, n_comp = weights.n_cols;
    const arma::uword n_cols = scores.n_cols;
    if (n_comp == 0) {
        std::fill(out, out + std::size_t(n_rows) * n_cols, 0.0);
        return;
    }
    for (arma::uword p = 0; p < n_cols; ++p) {
        const double* column = scores.colptr(p);
        double* g = out + std::size_t(p) * n_rows;
        const double* w = weights.colptr(0);
        for (arma::uword r = 0; r < n_rows; ++r) g[r] = masked_score(column[r], w[r]) * w[r];
        for (arma::uword k = 1; k < n_comp; ++k) {
            const double* s = column + std::size_t(k) * n_rows;
            w = weights.colptr(k);
            for (arma::uword r = 0; r < n_rows; ++r) g[r] += masked_score(s[r], w[r]) * w[r];
        }
    }
}

}  // namespace

arma::mat normalized_weights(const arma::vec& log_terms, double mixture_rows,
                             arma::vec& value_out) {
    if (!std::isfinite(mixture_rows) || mixture_rows < 0.0 ||
        std::floor(mixture_rows) != mixture_rows || mixture_rows > 2147483647.0) {
        Rcpp::stop("Mixture rows must be a nonnegative integer within matrix limits");
    }
    const arma::uword n_rows = static_cast<arma::uword>(mixture_rows);
    const arma::uword n = log_terms.n_elem;
    if (n_rows == 0 ? n != 0 : n % n_rows != 0) {
        Rcpp::stop("Log terms and mixture rows must agree");
    }
    const arma::uword n_comp = n_rows == 0 ? 0 : n / n_rows;

    // R's constants are globals; local copies keep the loops free of reloads.
    const double neg_inf = R_NegInf, nan = R_NaN;
    value_out.set_size(n_rows);
    value_out.fill(neg_inf);
    arma::mat weights(n_rows, n_comp, arma::fill::none);
    if (n_comp == 0) return weights;

    // Pass 1: the largest log term of each row, kept in value_out. A NaN
    // sticks once seen and +Inf is the largest value, so a row is undefined
    // exactly when its largest term ends as NaN or +Inf; a row whose largest
    // term is -Inf is empty.
    const double* terms = log_terms.memptr();
    double* top = value_out.memptr();
    for (arma::uword k = 0; k < n_comp; ++k) {
        const double* x = terms + std::size_t(k) * n_rows;
        for (arma::uword r = 0; r < n_rows; ++r) {
            if (x[r] > top[r] || std::isnan(x[r])) top[r] = x[r];
        }
    }

    // Pass 2: exp(x - m) into the weights, and the row sums as two running
    // sums, over even and over odd components, in component order (the
    // order of sum_two_lanes). Undefined rows get NaN, empty rows +0.
    arma::vec even(n_rows, arma::fill::zeros), odd(n_rows, arma::fill::zeros);
    for (arma::uword k = 0; k < n_comp; ++k) {
        const double* x = terms + std::size_t(k) * n_rows;
        double* w = weights.colptr(k);
        double* lane = (k % 2 == 0 ? even : odd).memptr();
        for (arma::uword r = 0; r < n_rows; ++r) {
            const double m = top[r];
            if (std::isfinite(m)) {
                w[r] = std::exp(x[r] - m);
                lane[r] += w[r];
            } else {
                w[r] = m == neg_inf ? 0.0 : nan;
            }
        }
    }

    // Pass 3: the row sum s = even + odd and the log-sum log(s) + m. Rows
    // that are not normal divide by 1, which leaves their +0 or NaN as is.
    double* sum = even.memptr();
    for (arma::uword r = 0; r < n_rows; ++r) {
        const double m = top[r];
        if (std::isfinite(m)) {
            sum[r] += odd[r];
            top[r] = std::log(sum[r]) + m;
        } else {
            sum[r] = 1.0;
            if (m != neg_inf) top[r] = nan;
        }
    }
    for (arma::uword k = 0; k < n_comp; ++k) {
        double* w = weights.colptr(k);
        for (arma::uword r = 0; r < n_rows; ++r) w[r] /= sum[r];
    }
    return weights;
}

arma::mat weighted_rows(const arma::mat& scores, const arma::mat& weights) {
    check_score_rows(scores, weights);
    arma::mat g(weights.n_rows, scores.n_cols, arma::fill::none);
    fill_weighted_rows(scores, weights, g.memptr());
    return g;
}

Rcpp::List logsum_weights_cpp(const arma::vec& log_terms, double mixture_rows) {
    arma::vec value;
    arma::mat weights = normalized_weights(log_terms, mixture_rows, value);
    return Rcpp::List::create(
        Rcpp::Named("value") = Rcpp::NumericVector(value.begin(), value.end()),
        Rcpp::Named("weights") = weights);
}

arma::mat logsum_score_cpp(const arma::vec& log_terms, const arma::mat& scores,
                           double mixture_rows) {
    arma::vec value;
    const arma::mat weights = normalized_weights(log_terms, mixture_rows, value);
    check_score_rows(scores, weights);
    // Values in column 0, the weighted scores written straight after them.
    arma::mat result(value.n_elem, scores.n_cols + 1, arma::fill::none);
    std::copy(value.begin(), value.end(), result.memptr());
    fill_weighted_rows(scores, weights, result.memptr() + value.n_elem);
    return result;
}

arma::mat row_contract_cpp(const arma::mat& left, const arma::mat& right, int blocks) {
    // The product B * w is formed in 64 bits: wrapped to 32 bits it could
    // match the column count of a too narrow right-hand matrix.
    if (blocks < 0 || right.n_rows != left.n_rows ||
        std::uint64_t(right.n_cols) != std::uint64_t(blocks) * left.n_cols) {
        Rcpp::stop("Contraction dimensions do not agree");
    }
    const arma::uword n = left.n_rows, width = left.n_cols;
    const arma::uword n_blocks = static_cast<arma::uword>(blocks);
    if (width == 0) return arma::mat(n, n_blocks, arma::fill::zeros);
    arma::mat result(n, n_blocks, arma::fill::none);
    // Y(r, i) starts with the product for j = 0 and adds j = 1, ..., w - 1.
    for (arma::uword i = 0; i < n_blocks; ++i) {
        double* y = result.colptr(i);
        const double* a = left.colptr(0);
        const double* b = right.colptr(i * width);
        for (arma::uword r = 0; r < n; ++r) y[r] = a[r] * b[r];
        for (arma::uword j = 1; j < width; ++j) {
            a = left.colptr(j);
            b = right.colptr(i * width + j);
            for (arma::uword r = 0; r < n; ++r) y[r] += a[r] * b[r];
        }
    }
    return result;
}

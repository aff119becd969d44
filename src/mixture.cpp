// Mixture weighting: log-sum-exp weights of mixture rows, weight-averaged
// score rows, and the row-wise contraction of a matrix against blocks.
//
// A mixture row's K entries lie R doubles apart (component-major order), so
// every pass below walks whole columns, keeping one running value per
// mixture row, instead of striding across a row. The rows are taken in
// blocks of `row_block`, and all passes over one block run before the next
// block starts: the block's terms, weights and running sums then stay in
// the first-level cache, and the large inputs are read from memory once.
// Each row still sees its operations in exactly the stated order, so the
// bits are those of the row-by-row definition.

#include "quillfern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

const char* const bad_score_rows = "Log terms and score rows must agree";

// Rows per block: 256 rows of a few components and their running sums take
// a few kilobytes, well inside the first-level cache.
const arma::uword row_block = 256;

// Rows per block of the passes that only stream columns (the row contraction
// and the weighted rows of given weights): the block's running sums and
// left-hand factors (32 kB a column) stay in the second-level cache, and each
// input column is read in runs long enough for the hardware prefetcher.
const arma::uword stream_block = 4096;

// R and K of validated log terms: n = R K, and K = 0 when R = 0.
struct MixtureShape {
    arma::uword rows, comps;
};

MixtureShape mixture_shape(const arma::vec& log_terms, double mixture_rows) {
    if (!std::isfinite(mixture_rows) || mixture_rows < 0.0 ||
        std::floor(mixture_rows) != mixture_rows || mixture_rows > 2147483647.0) {
        Rcpp::stop("Mixture rows must be a nonnegative integer within matrix limits");
    }
    const arma::uword n_rows = static_cast<arma::uword>(mixture_rows);
    const arma::uword n = log_terms.n_elem;
    if (n_rows == 0 ? n != 0 : n % n_rows != 0) {
        Rcpp::stop("Log terms and mixture rows must agree");
    }
    return {n_rows, n_rows == 0 ? 0 : n / n_rows};
}

// A score whose weight is exactly zero (+0 or -0) is replaced by 0, so a NaN
// or infinite score there cannot reach a sum; a NaN weight is not zero.
inline double masked_score(double score, double weight) {
    return weight != 0.0 ? score : 0.0;
}

// Normalises the `len` mixture rows from `first` on (len <= row_block; K > 0)
// of the R x K log terms. Weight k of the i-th row of the block goes to
// w[k * w_stride + i], its log-sum value to value[i].
void normalize_block(const double* terms, MixtureShape shape, arma::uword first,
                     arma::uword len, double* w, arma::uword w_stride, double* value) {
    // R's constants are globals; local copies keep the loops free of reloads.
    const double neg_inf = R_NegInf, nan = R_NaN;
    double even[row_block], odd[row_block];
    const std::size_t n_rows = shape.rows;

    // The largest log term of each row, kept in value, and whether the row
    // holds a NaN. +Inf is the largest value, so a row is undefined exactly
    // when it holds a NaN or its largest term is +Inf; a row whose largest
    // term is -Inf is empty. Both are selects and flags rather than branches,
    // which on random terms would be mispredicted about every other row.
    bool has_nan[row_block];
    const double* x = terms + first;
    for (arma::uword i = 0; i < len; ++i) {
        value[i] = x[i];
        has_nan[i] = std::isnan(x[i]);
    }
    for (arma::uword k = 1; k < shape.comps; ++k) {
        x = terms + k * n_rows + first;
        for (arma::uword i = 0; i < len; ++i) {
            const double t = x[i], m = value[i];
            value[i] = t > m ? t : m;
            has_nan[i] |= std::isnan(t);
        }
    }
    for (arma::uword i = 0; i < len; ++i) {
        if (has_nan[i]) value[i] = nan;
    }

    // exp(x - m) into the weights, and the row sums as two running sums, over
    // even and over odd components, in component order (the order of
    // sum_two_lanes). Undefined rows get NaN, empty rows +0.
    std::fill(even, even + len, 0.0);
    std::fill(odd, odd + len, 0.0);
    for (arma::uword k = 0; k < shape.comps; ++k) {
        x = terms + k * n_rows + first;
        double* wk = w + std::size_t(k) * w_stride;
        double* lane = k % 2 == 0 ? even : odd;
        for (arma::uword i = 0; i < len; ++i) {
            const double m = value[i];
            if (std::isfinite(m)) {
                wk[i] = std::exp(x[i] - m);
                lane[i] += wk[i];
            } else {
                wk[i] = m == neg_inf ? 0.0 : nan;
            }
        }
    }

    // The row sum s = even + odd and the log-sum log(s) + m, then the
    // division by s. Rows that are not normal divide by 1, which leaves their
    // +0 or NaN as is.
    for (arma::uword i = 0; i < len; ++i) {
        const double m = value[i];
        if (std::isfinite(m)) {
            even[i] += odd[i];
            value[i] = std::log(even[i]) + m;
        } else {
            even[i] = 1.0;
            if (m != neg_inf) value[i] = nan;
        }
    }
    for (arma::uword k = 0; k < shape.comps; ++k) {
        double* wk = w + std::size_t(k) * w_stride;
        for (arma::uword i = 0; i < len; ++i) wk[i] /= even[i];
    }
}

// Weighted score sums of the `len` mixture rows from `first` on, with the
// block's weights at w[k * w_stride + i]: entry (i, p) goes to
// out[p * out_stride + i]. It is the product for k = 0, then the products
// for k = 1, ..., K - 1 added in order (K > 0).
void weighted_block(const arma::mat& scores, MixtureShape shape, arma::uword first,
                    arma::uword len, const double* w, arma::uword w_stride, double* out,
                    arma::uword out_stride) {
    const std::size_t n_rows = shape.rows;
    for (arma::uword p = 0; p < scores.n_cols; ++p) {
        const double* column = scores.colptr(p) + first;
        double* g = out + std::size_t(p) * out_stride;
        for (arma::uword i = 0; i < len; ++i) g[i] = masked_score(column[i], w[i]) * w[i];
        for (arma::uword k = 1; k < shape.comps; ++k) {
            const double* s = column + k * n_rows;
            const double* wk = w + std::size_t(k) * w_stride;
            for (arma::uword i = 0; i < len; ++i) g[i] += masked_score(s[i], wk[i]) * wk[i];
        }
    }
}

// Normalises every row, block by block: weights (R x K, column-major) and
// the R log-sums.
void normalize_rows(const double* terms, MixtureShape shape, double* weights, double* values) {
    for (arma::uword first = 0; first < shape.rows; first += row_block) {
        const arma::uword len = std::min(row_block, shape.rows - first);
        normalize_block(terms, shape, first, len, weights + first, shape.rows, values + first);
    }
}

}  // namespace

arma::mat normalized_weights(const arma::vec& log_terms, double mixture_rows,
                             arma::vec& value_out) {
    const MixtureShape shape = mixture_shape(log_terms, mixture_rows);
    value_out.set_size(shape.rows);
    value_out.fill(R_NegInf);
    arma::mat weights(shape.rows, shape.comps, arma::fill::none);
    if (shape.comps == 0) return weights;
    prefer_huge_pages(weights.memptr(), weights.n_elem);
    normalize_rows(log_terms.memptr(), shape, weights.memptr(), value_out.memptr());
    return weights;
}

arma::mat weighted_rows(const arma::mat& scores, const arma::mat& weights) {
    if (scores.n_rows != weights.n_elem) Rcpp::stop(bad_score_rows);
    const MixtureShape shape = {weights.n_rows, weights.n_cols};
    arma::mat g(shape.rows, scores.n_cols, arma::fill::none);
    prefer_huge_pages(g.memptr(), g.n_elem);
    if (shape.comps == 0) {
        g.zeros();
        return g;
    }
    for (arma::uword first = 0; first < shape.rows; first += stream_block) {
        const arma::uword len = std::min(stream_block, shape.rows - first);
        weighted_block(scores, shape, first, len, weights.memptr() + first, shape.rows,
                       g.memptr() + first, shape.rows);
    }
    return g;
}

// The weights and values are written straight into the R objects returned.
Rcpp::List logsum_weights_cpp(const arma::vec& log_terms, double mixture_rows) {
    const MixtureShape shape = mixture_shape(log_terms, mixture_rows);
    // One mixture row of more than 2147483647 components has no R matrix.
    check_result_dims(shape.rows, shape.comps, "Log-sum weights result exceeds 32-bit matrix limits");
    Rcpp::NumericVector value = new_vector(shape.rows);
    prefer_huge_pages(value.begin(), value.size());
    Rcpp::NumericVector weights = new_result(shape.rows, shape.comps);
    if (shape.comps == 0) {
        std::fill(value.begin(), value.end(), R_NegInf);
    } else {
        normalize_rows(log_terms.memptr(), shape, weights.begin(), value.begin());
    }
    return named_list({{"value", value}, {"weights", weights}});
}

// The weights of a block live only in a scratch block: each block is
// normalised and its scores summed before the next block starts.
Rcpp::NumericVector logsum_score_cpp(const arma::vec& log_terms, const arma::mat& scores,
                                     double mixture_rows) {
    const MixtureShape shape = mixture_shape(log_terms, mixture_rows);
    if (scores.n_rows != log_terms.n_elem) Rcpp::stop(bad_score_rows);
    // A score matrix of 2147483647 columns leaves no room for the values
    // column.
    check_result_dims(shape.rows, std::uint64_t(scores.n_cols) + 1,
                      "Log-sum score result exceeds 32-bit matrix limits");
    // Values in column 0, the weighted scores in the columns after it.
    Rcpp::NumericVector result = new_result(shape.rows, scores.n_cols + 1);
    double* values = result.begin();
    double* weighted = values + shape.rows;
    if (shape.comps == 0) {
        std::fill(values, weighted, R_NegInf);
        std::fill(weighted, result.end(), 0.0);
        return result;
    }
    std::vector<double> w(std::size_t(std::min(row_block, shape.rows)) * shape.comps);
    for (arma::uword first = 0; first < shape.rows; first += row_block) {
        const arma::uword len = std::min(row_block, shape.rows - first);
        normalize_block(log_terms.memptr(), shape, first, len, w.data(), len, values + first);
        weighted_block(scores, shape, first, len, w.data(), len, weighted + first, shape.rows);
    }
    return result;
}

Rcpp::NumericVector row_contract_cpp(const arma::mat& left, const arma::mat& right, int blocks) {
    // The product B * w is formed in 64 bits: wrapped to 32 bits it could
    // match the column count of a too narrow right-hand matrix.
    if (blocks < 0 || right.n_rows != left.n_rows ||
        std::uint64_t(right.n_cols) != std::uint64_t(blocks) * left.n_cols) {
        Rcpp::stop("Contraction dimensions do not agree");
    }
    const arma::uword n = left.n_rows, width = left.n_cols;
    const arma::uword n_blocks = static_cast<arma::uword>(blocks);
    Rcpp::NumericVector result = new_result(n, n_blocks);
    if (width == 0) {
        std::fill(result.begin(), result.end(), 0.0);
        return result;
    }
    // Y(r, i) starts with the product for j = 0 and adds j = 1, ..., w - 1.
    // Rows go in blocks, so that a block of Y and of `left` stays in cache
    // while every column block of `right` is added to it.
    for (arma::uword first = 0; first < n; first += stream_block) {
        const arma::uword len = std::min(stream_block, n - first);
        for (arma::uword i = 0; i < n_blocks; ++i) {
            double* y = result.begin() + std::size_t(i) * n + first;
            const double* a = left.colptr(0) + first;
            const double* b = right.colptr(i * width) + first;
            for (arma::uword r = 0; r < len; ++r) y[r] = a[r] * b[r];
            for (arma::uword j = 1; j < width; ++j) {
                a = left.colptr(j) + first;
                b = right.colptr(i * width + j) + first;
                for (arma::uword r = 0; r < len; ++r) y[r] += a[r] * b[r];
            }
        }
    }
    return result;
}


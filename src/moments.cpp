// Mixture moments: the log-sum of each mixture row, the weight averages of
// the components' derivatives and the weighted central moments from which
// the derivatives of the log-sum follow.
//
// The moments are computed for blocks of mixture rows at a time. A block's
// centred derivative rows are gathered into scratch buffers allocated once
// per call, one column of the block per component and derivative entry, so
// every sum runs down contiguous columns and writes straight into the R
// matrices that are returned.

#include "quillfern.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

const char* const bad_dimensions = "Mixture derivative dimensions do not agree";

// Sizes of one call: R, K, P, q and the block length.
struct Dims {
    arma::uword rows, comps, n_par, q, block;
};

// Centred, masked rows of one block of mixture rows, entry (k, c, i) at
// (k * columns + c) * block + i for component k, derivative column c and the
// block's i-th row. A component of weight exactly zero holds zeros there, so
// it adds exactly 0 to every sum, whatever its derivative rows hold; a NaN
// weight is not zero.
struct Centred {
    std::vector<double> gradient, weighted, hessian;
};

// Fills the centred gradients a_k = g_k - mean, the weighted centred
// gradients x_k = w_k a_k and the centred Hessian entries b_k for the `len`
// rows from `first` on.
void centre_block(const Dims& d, arma::uword first, arma::uword len, const arma::mat& weights,
                  const arma::mat& gradients, const arma::mat& hessians,
                  const arma::mat& mean_gradient, const arma::mat& mean_hessian, Centred& c) {
    const std::size_t n_rows = d.rows, block = d.block;
    for (arma::uword k = 0; k < d.comps; ++k) {
        const double* w = weights.colptr(k) + first;
        for (arma::uword p = 0; p < d.n_par; ++p) {
            const double* g = gradients.colptr(p) + k * n_rows + first;
            const double* mean = mean_gradient.colptr(p) + first;
            double* a = &c.gradient[(k * d.n_par + p) * block];
            double* x = &c.weighted[(k * d.n_par + p) * block];
            for (arma::uword i = 0; i < len; ++i) {
                const bool member = w[i] != 0.0;
                a[i] = member ? g[i] - mean[i] : 0.0;
                x[i] = member ? w[i] * a[i] : 0.0;
            }
        }
        for (arma::uword s = 0; s < hessians.n_cols; ++s) {
            const double* h = hessians.colptr(s) + k * n_rows + first;
            const double* mean = mean_hessian.colptr(s) + first;
            double* b = &c.hessian[(k * hessians.n_cols + s) * block];
            for (arma::uword i = 0; i < len; ++i) b[i] = w[i] != 0.0 ? h[i] - mean[i] : 0.0;
        }
    }
}

// out[i] = sum over k of left_k[i] * right_k[i], for the `len` rows of a
// block; left_k is at left + k * left_step, right_k likewise.
inline void sum_products(arma::uword comps, arma::uword len, const double* left,
                         std::size_t left_step, const double* right, std::size_t right_step,
                         double* out) {
    for (arma::uword i = 0; i < len; ++i) out[i] = left[i] * right[i];
    for (arma::uword k = 1; k < comps; ++k) {
        const double* l = left + k * left_step;
        const double* r = right + k * right_step;
        for (arma::uword i = 0; i < len; ++i) out[i] += l[i] * r[i];
    }
}

// The R matrix of a result computed as an Armadillo matrix.
Rcpp::NumericVector copy_result(const arma::mat& x) {
    Rcpp::NumericVector result = new_result(x.n_rows, x.n_cols);
    std::copy(x.memptr(), x.memptr() + x.n_elem, result.begin());
    return result;
}

}  // namespace

Rcpp::List mixture_moments_cpp(const arma::vec& log_terms, const arma::mat& gradients,
                               const arma::mat& hessians, const arma::mat& third_derivatives,
                               double mixture_rows, int latent_count) {
    const arma::uword n_par = gradients.n_cols;
    if (latent_count < 0 || std::uint64_t(latent_count) > n_par) Rcpp::stop(bad_dimensions);
    const arma::uword q = static_cast<arma::uword>(latent_count);
    const bool second_order = hessians.n_cols > 0;
    const bool third_order = third_derivatives.n_cols > 0;
    // Products of counts in 64 bits, so that no wrapped product can match a
    // column count. Once q P equals a 32-bit column count, q (q P) < 2^64.
    if (second_order && hessians.n_cols != std::uint64_t(q) * n_par) {
        Rcpp::stop(bad_dimensions);
    }
    if (second_order && third_order &&
        third_derivatives.n_cols != std::uint64_t(q) * hessians.n_cols) {
        Rcpp::stop(bad_dimensions);
    }
    if (!second_order && third_order) Rcpp::stop(bad_dimensions);

    arma::vec value;
    const arma::mat weights = normalized_weights(log_terms, mixture_rows, value);
    const arma::mat mean_gradient = weighted_rows(gradients, weights);
    const arma::mat mean_hessian = weighted_rows(hessians, weights);
    const arma::mat mean_third = weighted_rows(third_derivatives, weights);

    // The moment matrices: the covariance of latent gradient entries with all
    // gradient entries (q x P layout, column i + p q) and the three
    // third-order moments (q x q x P layout, column i + j q + p q^2).
    const arma::uword n_rows = weights.n_rows;
    Rcpp::NumericVector cov_gradient = new_result(n_rows, hessians.n_cols);
    Rcpp::NumericVector latent = new_result(n_rows, third_derivatives.n_cols);
    Rcpp::NumericVector mixed = new_result(n_rows, third_derivatives.n_cols);
    Rcpp::NumericVector central = new_result(n_rows, third_derivatives.n_cols);

    Dims d = {weights.n_rows, weights.n_cols, n_par, q, 0};
    if (d.comps == 0 || !second_order) {
        // No component, so no support set: the moments are zero.
        std::fill(cov_gradient.begin(), cov_gradient.end(), 0.0);
        std::fill(latent.begin(), latent.end(), 0.0);
        std::fill(mixed.begin(), mixed.end(), 0.0);
        std::fill(central.begin(), central.end(), 0.0);
    } else {
        // Blocks of up to 256 rows whose scratch stays within about 256 kB.
        const std::size_t per_row = std::size_t(d.comps) * (2 * n_par + hessians.n_cols);
        d.block = static_cast<arma::uword>(
            std::max<std::size_t>(1, std::min<std::size_t>(256, 32768 / per_row)));
        d.block = std::min(d.block, d.rows);
        Centred c;
        c.gradient.resize(std::size_t(d.comps) * n_par * d.block);
        c.weighted.resize(c.gradient.size());
        c.hessian.resize(std::size_t(d.comps) * hessians.n_cols * d.block);
        const std::size_t block = d.block;
        const std::size_t grad_step = n_par * block, hess_step = hessians.n_cols * block;
        const std::size_t q2 = std::size_t(q) * q;
        for (arma::uword first = 0; first < d.rows; first += d.block) {
            const arma::uword len = std::min(d.block, d.rows - first);
            centre_block(d, first, len, weights, gradients, hessians, mean_gradient,
                         mean_hessian, c);
            const double* a = c.gradient.data();
            const double* x = c.weighted.data();
            const double* b = c.hessian.data();
            // Column `col` of an R-row moment matrix, from the block's first row.
            auto column = [&](Rcpp::NumericVector& m, std::size_t col) {
                return m.begin() + col * d.rows + first;
            };
            for (arma::uword p = 0; p < n_par; ++p) {
                for (arma::uword i = 0; i < q; ++i) {
                    sum_products(d.comps, len, a + i * block, grad_step, x + p * block,
                                 grad_step, column(cov_gradient, i + p * q));
                }
            }
            if (!third_order) continue;
            for (arma::uword p = 0; p < n_par; ++p) {
                for (arma::uword j = 0; j < q; ++j) {
                    for (arma::uword i = 0; i < q; ++i) {
                        const std::size_t u = i + j * q + p * q2;
                        sum_products(d.comps, len, b + (i + j * q) * block, hess_step,
                                     x + p * block, grad_step, column(latent, u));
                        sum_products(d.comps, len, x + j * block, grad_step,
                                     b + (i + p * q) * block, hess_step, column(mixed, u));
                        // (a_k(i) a_k(j)) x_k(p), summed over k.
                        double* out = column(central, u);
                        for (arma::uword k = 0; k < d.comps; ++k) {
                            const double* ai = a + k * grad_step + i * block;
                            const double* aj = a + k * grad_step + j * block;
                            const double* xp = x + k * grad_step + p * block;
                            if (k == 0) {
                                for (arma::uword r = 0; r < len; ++r) out[r] = ai[r] * aj[r] * xp[r];
                            } else {
                                for (arma::uword r = 0; r < len; ++r) out[r] += ai[r] * aj[r] * xp[r];
                            }
                        }
                    }
                }
            }
        }
    }

    Rcpp::NumericVector value_out = new_vector(value.n_elem);
    std::copy(value.begin(), value.end(), value_out.begin());
    Rcpp::NumericVector mean_gradient_out = copy_result(mean_gradient);
    Rcpp::NumericVector mean_hessian_out = copy_result(mean_hessian);
    Rcpp::NumericVector mean_third_out = copy_result(mean_third);
    return named_list({{"value", value_out},
                       {"mean_gradient", mean_gradient_out},
                       {"mean_hessian", mean_hessian_out},
                       {"cov_gradient", cov_gradient},
                       {"mean_third", mean_third_out},
                       {"cov_latent_hessian_score", latent},
                       {"cov_mixed_hessian_score", mixed},
                       {"central_third", central}});
}

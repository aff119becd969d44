// Mixture moments: the log-sum of each mixture row, the weight averages of
// the components' derivatives and the weighted central moments from which
// the derivatives of the log-sum follow.

#include "quillfern.h"

#include <cstdint>

namespace {

const char* const bad_dimensions = "Mixture derivative dimensions do not agree";

// The moment matrices of one call: the covariance of latent gradient entries
// with all gradient entries (q x P layout, column i + p q) and the three
// third-order moments (q x q x P layout, column i + j q + p q^2).
struct Moments {
    arma::mat cov_gradient, cov_latent_hessian_score, cov_mixed_hessian_score,
        central_third;
};

// Fills row r of the moments from the components of nonzero weight. The
// sums over those components are matrix products; their order is free.
void row_moments(arma::uword r, arma::uword q, const arma::mat& weights,
                 const arma::mat& gradients, const arma::mat& hessians,
                 const arma::mat& mean_gradient, const arma::mat& mean_hessian,
                 bool third_order, arma::uvec& members, Moments& out) {
    const arma::uword n_rows = weights.n_rows, n_comp = weights.n_cols;
    arma::uword m = 0;
    for (arma::uword k = 0; k < n_comp; ++k) {
        if (weights(r, k) != 0.0) members[m++] = k;
    }
    if (m == 0) return;

    // Centred gradient rows A, centred Hessian rows B and the weighted
    // centred gradients X, one row per member.
    const arma::uword n_par = gradients.n_cols, n_second = hessians.n_cols;
    arma::mat a(m, n_par, arma::fill::none), b(m, n_second, arma::fill::none);
    arma::vec w(m, arma::fill::none);
    for (arma::uword t = 0; t < m; ++t) w[t] = weights(r, members[t]);
    for (arma::uword p = 0; p < n_par; ++p) {
        for (arma::uword t = 0; t < m; ++t) {
            a(t, p) = gradients(members[t] * n_rows + r, p) - mean_gradient(r, p);
        }
    }
    for (arma::uword s = 0; s < n_second; ++s) {
        for (arma::uword t = 0; t < m; ++t) {
            b(t, s) = hessians(members[t] * n_rows + r, s) - mean_hessian(r, s);
        }
    }
    const arma::mat x = a.each_col() % w;

    const arma::mat cov = a.head_cols(q).t() * x;
    for (arma::uword c = 0; c < cov.n_elem; ++c) out.cov_gradient(r, c) = cov[c];
    if (!third_order) return;

    // Column i + j q of B and of Z = (A_i * A_j) against X give the
    // third-order layout directly; X_j against B column i + p q is rearranged.
    const arma::uword q2 = q * q;
    arma::mat z(m, q2, arma::fill::none);
    for (arma::uword j = 0; j < q; ++j) {
        for (arma::uword i = 0; i < q; ++i) z.col(i + j * q) = a.col(i) % a.col(j);
    }
    const arma::mat latent = b.head_cols(q2).t() * x;
    const arma::mat mixed = x.head_cols(q).t() * b;
    const arma::mat central = z.t() * x;
    for (arma::uword p = 0; p < n_par; ++p) {
        for (arma::uword j = 0; j < q; ++j) {
            for (arma::uword i = 0; i < q; ++i) {
                const arma::uword u = i + j * q + p * q2;
                out.cov_latent_hessian_score(r, u) = latent[u];
                out.cov_mixed_hessian_score(r, u) = mixed(j, i + p * q);
                out.central_third(r, u) = central[u];
            }
        }
    }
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

    const arma::uword n_rows = weights.n_rows;
    Moments moments;
    moments.cov_gradient.zeros(n_rows, hessians.n_cols);
    moments.cov_latent_hessian_score.zeros(n_rows, third_derivatives.n_cols);
    moments.cov_mixed_hessian_score.zeros(n_rows, third_derivatives.n_cols);
    moments.central_third.zeros(n_rows, third_derivatives.n_cols);
    if (second_order) {
        arma::uvec members(weights.n_cols);
        for (arma::uword r = 0; r < n_rows; ++r) {
            row_moments(r, q, weights, gradients, hessians, mean_gradient, mean_hessian,
                        third_order, members, moments);
        }
    }

    return Rcpp::List::create(
        Rcpp::Named("value") = Rcpp::NumericVector(value.begin(), value.end()),
        Rcpp::Named("mean_gradient") = mean_gradient,
        Rcpp::Named("mean_hessian") = mean_hessian,
        Rcpp::Named("cov_gradient") = moments.cov_gradient,
        Rcpp::Named("mean_third") = mean_third,
        Rcpp::Named("cov_latent_hessian_score") = moments.cov_latent_hessian_score,
        Rcpp::Named("cov_mixed_hessian_score") = moments.cov_mixed_hessian_score,
        Rcpp::Named("central_third") = moments.central_third);
}

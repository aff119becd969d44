// Bilinear reductions: log-sum-exp over the product grid of two weighted
// point sets whose pair log term has a bilinear part, over the whole grid
// and per cell of a grid of cells.
//
// Both kernels make two passes over the pairs, m (v-points) outer and l
// (u-points) inner, and evaluate each log term afresh in each pass instead
// of storing the grid: the first pass finds the largest log term, the second
// exponentiates every term shifted by it and sums with compensation.

#include "quillfern.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

const char* const reduce_invalid_input =
    "Bilinear reduction inputs have invalid dimensions or nonfinite values";
const char* const cells_bad_dimensions = "Bilinear cell reduction dimensions do not agree";
const char* const cells_nonfinite_input = "Bilinear cell reduction inputs have nonfinite values";
const char* const cells_bad_labels =
    "Bilinear cell labels must be one-based integers within their cell counts";

// Largest count of cells; it keeps every cell index within R's integers.
const double max_cells = 2147483647.0;

// Log term of a pair: (lwu + lwv) + u * (v * interaction), with v *
// interaction passed in as vi because it is fixed for a whole inner loop.
inline double log_term(double lwu, double lwv, double u, double vi) {
    return (lwu + lwv) + u * vi;
}

// Adds x to the running sum s with compensation c (Kahan summation).
inline void add_compensated(double& s, double& c, double x) {
    const double y = x - c;
    const double t = s + y;
    c = (t - s) - y;
    s = t;
}

// Most u-points per stretch of an inner loop between two work counts.
const arma::uword inner_stretch = 4096;

// Calls run(begin, end) on consecutive stretches of 0 .. n - 1 and counts
// `cost` units of work per pair after each. A stretch holds at most 4096
// pairs and at most a check's worth of work, but at least 4 pairs; its length
// is a multiple of 4, so that only the last stretch of a row has a remainder
// for the loops that take four pairs at a time.
template <typename Run>
inline void in_stretches(arma::uword n, std::uint64_t cost, InterruptPoll& poll, Run run) {
    const std::uint64_t fit = InterruptPoll::poll_work / cost;
    const arma::uword stretch =
        fit >= inner_stretch ? inner_stretch : std::max<arma::uword>(4, arma::uword(fit) & ~3u);
    for (arma::uword begin = 0; begin < n;) {
        const arma::uword end = n - begin > stretch ? begin + stretch : n;
        run(begin, end);
        poll.done(cost * (end - begin));
        begin = end;
    }
}

bool all_finite(const arma::vec& x) {
    for (arma::uword i = 0; i < x.n_elem; ++i) {
        if (!std::isfinite(x[i])) return false;
    }
    return true;
}

// Log weights may be -Inf (zero weight) but neither NaN nor +Inf; the
// comparison is false for exactly those two.
bool valid_log_weights(const arma::vec& x) {
    for (arma::uword i = 0; i < x.n_elem; ++i) {
        if (!(x[i] < R_PosInf)) return false;
    }
    return true;
}

bool whole_count(double x) {
    return std::isfinite(x) && x >= 0.0 && std::floor(x) == x && x <= max_cells;
}

// Labels must be whole numbers from 1 to n_cells; returns them zero-based.
arma::uvec zero_based_labels(const arma::vec& labels, double n_cells) {
    for (arma::uword i = 0; i < labels.n_elem; ++i) {
        const double x = labels[i];
        if (!std::isfinite(x) || std::floor(x) != x || x < 1.0 || x > n_cells) {
            Rcpp::stop(cells_bad_labels);
        }
    }
    arma::uvec zero_based(labels.n_elem);
    for (arma::uword i = 0; i < labels.n_elem; ++i) {
        zero_based[i] = static_cast<arma::uword>(labels[i]) - 1;
    }
    return zero_based;
}

// Two doubles handled lane by lane; each lane is rounded as the scalar
// operation would be, so the vector code keeps the scalar results.
typedef double double2 __attribute__((vector_size(16)));
typedef long long long2 __attribute__((vector_size(16)));

inline double2 load2(const double* p) {
    double2 x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

inline void store2(double* p, double2 x) { std::memcpy(p, &x, sizeof x); }

inline void add_compensated(double2& s, double2& c, double2 x) {
    const double2 y = x - c;
    const double2 t = s + y;
    c = (t - s) - y;
    s = t;
}

// Below this argument glibc's exp returns exactly +0 (checked for every
// double down to -746.0001 and sampled down to -2000; from -1024 down it is
// 0 by construction), so the call can be skipped without changing a bit.
const double exp_zero_below = -746.0;

// exp of a log term already shifted by the largest term, so x <= 0.
inline double shifted_exp(double x) { return x < exp_zero_below ? 0.0 : std::exp(x); }

// Largest log term of the grid. Two pairs of lanes keep the running maximum
// of alternate pairs in pass order, with the test g > max of the sequential
// loop; only the sign of a zero maximum can differ from it, and that sign
// never reaches a result. A term that is NaN or +Inf is found without a
// branch: g - Inf is -Inf for every other term and NaN for those, and a sum
// of such values is NaN as soon as one is. The error is raised after the
// inner loop, as no other message or interrupt check can come in between.
double largest_log_term(const arma::vec& log_weight_u, const arma::vec& log_weight_v,
                        const arma::vec& u, const arma::vec& v, double interaction) {
    const arma::uword n_u = u.n_elem, n_v = v.n_elem;
    const double* lwu = log_weight_u.memptr();
    const double* up = u.memptr();
    const double2 inf = {R_PosInf, R_PosInf};
    const arma::uword n_fours = n_u - n_u % 4;
    InterruptPoll poll;
    double f = R_NegInf;
    for (arma::uword m = 0; m < n_v; ++m) {
        poll.outer(m);
        const double lwv = log_weight_v[m], vi = v[m] * interaction;
        const double2 lwv2 = {lwv, lwv}, vi2 = {vi, vi};
        double2 f0 = {f, f}, f1 = f0, probe = -inf;
        in_stretches(n_fours, 1, poll, [&](arma::uword begin, arma::uword end) {
            for (arma::uword l = begin; l < end; l += 4) {
                const double2 g0 = (load2(lwu + l) + lwv2) + load2(up + l) * vi2;
                const double2 g1 = (load2(lwu + l + 2) + lwv2) + load2(up + l + 2) * vi2;
                probe += (g0 - inf) + (g1 - inf);
                f0 = g0 > f0 ? g0 : f0;
                f1 = g1 > f1 ? g1 : f1;
            }
        });
        arma::uword l = n_fours;
        f0 = f1 > f0 ? f1 : f0;
        double row_max = f0[1] > f0[0] ? f0[1] : f0[0];
        double row_probe = probe[0] + probe[1];
        for (; l < n_u; ++l) {
            const double g = log_term(lwu[l], lwv, up[l], vi);
            row_probe += g - R_PosInf;
            if (g > row_max) row_max = g;
        }
        if (std::isnan(row_probe)) Rcpp::stop("Bilinear reduction has a nonfinite log term");
        f = row_max;
    }
    return f;
}

// Calls add(l, w) for l = begin, ..., end - 1 in order, w being the shifted
// weight of the pair (l, m) whose v-point has log weight lwv and v[m] *
// interaction vi. The exponentials of four pairs are formed before their four
// additions, so the calls overlap the serial chains of the compensated sums.
template <typename Add>
inline void shifted_row(const double* lwu, const double* up, arma::uword begin,
                        arma::uword end, double lwv, double vi, double f, Add add) {
    arma::uword l = begin;
    for (; l + 4 <= end; l += 4) {
        const double w0 = shifted_exp(log_term(lwu[l], lwv, up[l], vi) - f);
        const double w1 = shifted_exp(log_term(lwu[l + 1], lwv, up[l + 1], vi) - f);
        const double w2 = shifted_exp(log_term(lwu[l + 2], lwv, up[l + 2], vi) - f);
        const double w3 = shifted_exp(log_term(lwu[l + 3], lwv, up[l + 3], vi) - f);
        add(l, w0);
        add(l + 1, w1);
        add(l + 2, w2);
        add(l + 3, w3);
    }
    for (; l < end; ++l) add(l, shifted_exp(log_term(lwu[l], lwv, up[l], vi) - f));
}

// Second pass of the whole-grid reduction: the shifted weights w summed into S.
double accumulate_grid(const arma::vec& log_weight_u, const arma::vec& log_weight_v,
                       const arma::vec& u, const arma::vec& v, double interaction,
                       double f) {
    double s = 0.0, s_c = 0.0;
    InterruptPoll poll;
    for (arma::uword m = 0; m < v.n_elem; ++m) {
        poll.outer(m);
        const double lwv = log_weight_v[m], vi = v[m] * interaction;
        in_stretches(u.n_elem, 1, poll, [&](arma::uword begin, arma::uword end) {
            shifted_row(log_weight_u.memptr(), u.memptr(), begin, end, lwv, vi, f,
                        [&](arma::uword, double w) { add_compensated(s, s_c, w); });
        });
    }
    return s;
}

// The same pass with moments. mu[l] and weighted_v[l] are kept side by side
// in the columns of the 2 x n_u matrix point_sums, mv[m] and weighted_u[m] in
// a pair of lanes for the whole inner loop, so each pair's four compensated
// additions take two vector steps besides the scalar one of S.
double accumulate_grid_moments(const arma::vec& log_weight_u, const arma::vec& log_weight_v,
                               const arma::vec& u, const arma::vec& v, double interaction,
                               double f, arma::mat& point_sums, double* mv,
                               double* weighted_u) {
    const double* up = u.memptr();
    double* ps = point_sums.memptr();
    arma::mat point_c(2, u.n_elem, arma::fill::zeros);
    double* pc = point_c.memptr();
    double s = 0.0, s_c = 0.0;
    InterruptPoll poll;
    for (arma::uword m = 0; m < v.n_elem; ++m) {
        poll.outer(m);
        const double lwv = log_weight_v[m], vm = v[m], vi = vm * interaction;
        double2 row = {0.0, 0.0}, row_c = {0.0, 0.0};
        // One pair's additions: w to S, {w, w * u[l]} to {mv[m], weighted_u[m]}
        // and {w, v[m] * w} to {mu[l], weighted_v[l]}.
        const auto add = [&](arma::uword l, double w) {
            add_compensated(s, s_c, w);
            add_compensated(row, row_c, double2{w, w * up[l]});
            double2 point = load2(ps + 2 * l), point_comp = load2(pc + 2 * l);
            add_compensated(point, point_comp, double2{w, vm * w});
            store2(ps + 2 * l, point);
            store2(pc + 2 * l, point_comp);
        };
        in_stretches(u.n_elem, 1, poll, [&](arma::uword begin, arma::uword end) {
            shifted_row(log_weight_u.memptr(), up, begin, end, lwv, vi, f, add);
        });
        mv[m] = row[0];
        weighted_u[m] = row[1];
    }
    return s;
}

}  // namespace

Rcpp::List bilinear_reduce_cpp(const arma::vec& log_weight_u, const arma::vec& log_weight_v,
                               const arma::vec& u, const arma::vec& v, double interaction,
                               bool moments) {
    const arma::uword n_u = log_weight_u.n_elem, n_v = log_weight_v.n_elem;
    if (n_u == 0 || n_v == 0 || u.n_elem != n_u || v.n_elem != n_v || !all_finite(u) ||
        !all_finite(v) || !std::isfinite(interaction) || !valid_log_weights(log_weight_u) ||
        !valid_log_weights(log_weight_v)) {
        Rcpp::stop(reduce_invalid_input);
    }

    const double f = largest_log_term(log_weight_u, log_weight_v, u, v, interaction);
    if (!std::isfinite(f)) Rcpp::stop("Bilinear reduction has no finite mass");

    // The moments are written into the R vectors returned, every element.
    const arma::uword n_mu = moments ? n_u : 0, n_mv = moments ? n_v : 0;
    Rcpp::NumericVector mu = new_vector(n_mu), weighted_v = new_vector(n_mu);
    Rcpp::NumericVector mv = new_vector(n_mv), weighted_u = new_vector(n_mv);
    arma::mat point_sums(2, n_mu, arma::fill::zeros);
    const double s = moments ? accumulate_grid_moments(log_weight_u, log_weight_v, u, v,
                                                       interaction, f, point_sums, mv.begin(),
                                                       weighted_u.begin())
                             : accumulate_grid(log_weight_u, log_weight_v, u, v, interaction, f);
    if (!(s > 0.0) || !std::isfinite(s)) Rcpp::stop("Bilinear reduction mass is invalid");
    for (arma::uword l = 0; l < n_mu; ++l) {
        mu[l] = point_sums(0, l) / s;
        weighted_v[l] = point_sums(1, l) / s;
    }
    for (arma::uword m = 0; m < n_mv; ++m) {
        mv[m] /= s;
        weighted_u[m] /= s;
    }
    Rcpp::NumericVector value = new_vector(1);
    value[0] = f + std::log(s);

    return named_list({{"value", value}, {"mu", mu}, {"mv", mv}, {"weighted_v", weighted_v},
                       {"weighted_u", weighted_u}});
}

Rcpp::NumericVector bilinear_cells_cpp(const arma::vec& log_weight_u,
                                       const arma::vec& log_weight_v, const arma::vec& u,
                                       const arma::vec& v, double interaction,
                                       const arma::mat& score_u, const arma::mat& score_v,
                                       const arma::vec& score_interaction,
                                       const arma::vec& cell_u, const arma::vec& cell_v,
                                       double n_cells_u, double n_cells_v) {
    const arma::uword n_u = log_weight_u.n_elem, n_v = log_weight_v.n_elem;
    const arma::uword p = score_u.n_cols;
    if (!whole_count(n_cells_u) || !whole_count(n_cells_v) ||
        n_cells_u * n_cells_v > max_cells || u.n_elem != n_u || v.n_elem != n_v ||
        cell_u.n_elem != n_u || cell_v.n_elem != n_v || score_u.n_rows != n_u ||
        score_v.n_rows != n_v || score_v.n_cols != p || score_interaction.n_elem != p) {
        Rcpp::stop(cells_bad_dimensions);
    }
    if (!all_finite(u) || !all_finite(v) || !std::isfinite(interaction) ||
        !valid_log_weights(log_weight_u) || !valid_log_weights(log_weight_v)) {
        Rcpp::stop(cells_nonfinite_input);
    }
    const arma::uvec lu = zero_based_labels(cell_u, n_cells_u);
    const arma::uvec lv = zero_based_labels(cell_v, n_cells_v);

    // The cell count fits in 31 bits by the checks above; R's matrices have
    // fewer than 2^31 columns, so p + 1 cannot wrap either. The result is
    // allocated first so that an element count beyond 32 bits fails in the
    // matrix library's own size check before any other cell storage exists.
    // The kernel works on the R matrix it returns, through an Armadillo view.
    const arma::uword c_u = static_cast<arma::uword>(n_cells_u);
    const std::uint64_t n_cells = std::uint64_t(c_u) * static_cast<std::uint64_t>(n_cells_v);
    check_result_dims(n_cells, std::uint64_t(p) + 1,
                      "Bilinear cell reduction result exceeds 32-bit matrix limits");
    const arma::uword n = static_cast<arma::uword>(n_cells);
    Rcpp::NumericVector cells = new_result(n, p + 1);
    std::fill(cells.begin(), cells.end(), 0.0);
    arma::mat result(cells.begin(), n, p + 1, false, true);
    arma::mat compensation(n, p + 1, arma::fill::zeros);
    arma::vec cell_max(n);
    cell_max.fill(R_NegInf);

    const double* lwu = log_weight_u.memptr();
    const double* up = u.memptr();
    const double* si = score_interaction.memptr();
    // Column 0 starts the storage; memptr() also serves a result without
    // cells, where colptr() would form a reference to no element.
    double* mass = result.memptr();
    double* mass_c = compensation.memptr();

    InterruptPoll poll;
    for (arma::uword m = 0; m < n_v; ++m) {
        poll.outer(m);
        const double lwv = log_weight_v[m];
        if (lwv == R_NegInf) continue;
        const double vi = v[m] * interaction;
        const arma::uword column = c_u * lv[m];
        in_stretches(n_u, 1, poll, [&](arma::uword begin, arma::uword end) {
            for (arma::uword l = begin; l < end; ++l) {
                if (lwu[l] == R_NegInf) continue;
                const double g = log_term(lwu[l], lwv, up[l], vi);
                if (std::isnan(g) || g == R_PosInf) {
                    Rcpp::stop("Bilinear cell reduction has a nonfinite log term");
                }
                const arma::uword c = lu[l] + column;
                if (g > cell_max[c]) cell_max[c] = g;
            }
        });
    }

    // A pair's work is its weight and its p scores.
    for (arma::uword m = 0; m < n_v; ++m) {
        poll.outer(m);
        const double lwv = log_weight_v[m];
        if (lwv == R_NegInf) continue;
        const double vm = v[m], vi = vm * interaction;
        const arma::uword column = c_u * lv[m];
        in_stretches(n_u, std::uint64_t(p) + 1, poll, [&](arma::uword begin, arma::uword end) {
            for (arma::uword l = begin; l < end; ++l) {
                if (lwu[l] == R_NegInf) continue;
                const arma::uword c = lu[l] + column;
                if (cell_max[c] == R_NegInf) continue;
                const double w = std::exp(log_term(lwu[l], lwv, up[l], vi) - cell_max[c]);
                if (w == 0.0) continue;
                add_compensated(mass[c], mass_c[c], w);
                for (arma::uword k = 0; k < p; ++k) {
                    const double h =
                        (score_u.at(l, k) + score_v.at(m, k)) + (si[k] * up[l]) * vm;
                    if (!std::isfinite(h)) {
                        Rcpp::stop("Bilinear cell reduction has a nonfinite positive-weight score");
                    }
                    add_compensated(result.at(c, k + 1), compensation.at(c, k + 1), h * w);
                }
            }
        });
    }

    for (arma::uword c = 0; c < n; ++c) {
        if (cell_max[c] == R_NegInf) {
            mass[c] = R_NegInf;
            continue;
        }
        const double total = mass[c];
        if (!(total > 0.0) || !std::isfinite(total)) {
            Rcpp::stop("Bilinear cell reduction mass is invalid");
        }
        mass[c] = std::log(total) + cell_max[c];
        for (arma::uword k = 1; k <= p; ++k) {
            double& score = result.at(c, k);
            score /= total;
            if (!std::isfinite(score)) {
                Rcpp::stop("Bilinear cell reduction normalized score is invalid");
            }
        }
    }
    return cells;
}

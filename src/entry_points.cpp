// .Call entry points of the package and their registration table.
//
// The entry points have the shape that Rcpp's attribute compiler generates
// for exported functions without a random-number scope. They differ in two
// places: each argument is made ready for its conversion first, so that no
// R error can jump over the frames of a call (see ENTRY_ARG), and the
// translation of a C++ exception into an R condition reports the call of the
// R function that made the .Call and no C++ stack.

#include "quillfern.h"

// The call of the innermost R function running when the entry point was
// entered; at top level, the call sys.calls(). The calls are listed from a
// closure of their own, whose call is the last one of the list.
static SEXP calling_call() {
    Rcpp::Shield<SEXP> sys_calls(Rf_lang1(Rf_install("sys.calls")));
    Rcpp::Shield<SEXP> lister_expr(Rf_lang3(Rf_install("function"), R_NilValue, sys_calls));
    Rcpp::Shield<SEXP> lister(Rf_eval(lister_expr, R_BaseEnv));
    Rcpp::Shield<SEXP> lister_call(Rf_lang1(lister));
    Rcpp::Shield<SEXP> calls(Rf_eval(lister_call, R_BaseEnv));
    if (Rf_length(calls) < 2) return sys_calls;
    SEXP before = calls;
    while (CDR(CDR(before)) != R_NilValue) before = CDR(before);
    return CAR(before);
}

// An R error condition for a C++ exception: message, call and an empty C++
// stack, classed by the exception's type name.
static SEXP exception_condition(const std::exception& ex) {
    Rcpp::Shelter<SEXP> shelter;
    SEXP call = shelter(calling_call());
    SEXP classes = shelter(get_exception_classes(demangle(typeid(ex).name())));
    return make_condition(ex.what(), call, R_NilValue, classes);
}

// The R types that the conversions accept as numbers.
static bool numeric_type(SEXP x) {
    switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
        return true;
    default:
        return false;
    }
}

// An array argument made ready for Rcpp's conversion to a double matrix
// (`matrix`) or column vector, so that the conversion raises no R error: an
// object of another numeric type is coerced to double here, and its data
// pointer is taken once (an ALTREP object then makes or refuses it), both as
// an r_call. An argument of more elements than 32-bit counts allow is
// refused before anything reads it. Other types are left for the conversion
// to refuse with its message, and a matrix argument without two dimensions
// is refused with the conversion's exception before any coercion.
static SEXP ready_array(SEXP x, bool matrix) {
    if (!numeric_type(x)) return x;
    if (matrix && !Rf_isMatrix(x)) throw Rcpp::not_a_matrix();
    check_element_count(static_cast<std::uint64_t>(Rf_xlength(x)));
    return r_call([x] {
        SEXP y = PROTECT(TYPEOF(x) == REALSXP ? x : Rf_coerceVector(x, REALSXP));
        (void)REAL(y);
        UNPROTECT(1);
        return y;
    });
}

// A scalar argument made ready for Rcpp's conversion to `type` in the same
// way (a double beyond the integer range, for one, warns when coerced). The
// length test is the conversion's own, made in 64 bits: the conversion's
// test raises an R error on a long vector.
static SEXP ready_scalar(SEXP x, SEXPTYPE type) {
    const R_xlen_t length = Rf_xlength(x);
    if (length != 1) throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", length);
    if (!numeric_type(x)) return x;
    return r_call([x, type] {
        SEXP y = PROTECT(TYPEOF(x) == type ? x : Rf_coerceVector(x, type));
        if (type == REALSXP) (void)REAL(y);
        if (type == INTSXP) (void)INTEGER(y);
        if (type == LGLSXP) (void)LOGICAL(y);
        UNPROTECT(1);
        return y;
    });
}

template <typename T> SEXP ready(SEXP x);
template <> SEXP ready<const arma::mat&>(SEXP x) { return ready_array(x, true); }
template <> SEXP ready<const arma::vec&>(SEXP x) { return ready_array(x, false); }
template <> SEXP ready<double>(SEXP x) { return ready_scalar(x, REALSXP); }
template <> SEXP ready<int>(SEXP x) { return ready_scalar(x, INTSXP); }
template <> SEXP ready<bool>(SEXP x) { return ready_scalar(x, LGLSXP); }

// Declares the converted argument `name` of C++ type T from name##SEXP made
// ready; the object converted stays protected for the whole call. The arrays
// are declared first, in argument order, then the scalars.
#define ENTRY_ARG(T, name)                                                     \
    Rcpp::Shield<SEXP> name##_ready(ready<T>(name##SEXP));                      \
    Rcpp::traits::input_parameter< T >::type name(name##_ready)

#define BEGIN_ENTRY                                                            \
    int entry_output_type = 0;                                                 \
    int nprot = 0;                                                             \
    SEXP entry_output_condition = R_NilValue;                                  \
    static SEXP stop_sym = Rf_install("stop");                                 \
    try {

#define END_ENTRY                                                              \
    }                                                                          \
    catch (Rcpp::internal::InterruptedException&) {                            \
        entry_output_type = 1;                                                 \
    }                                                                          \
    catch (Rcpp::LongjumpException& ex) {                                      \
        entry_output_type = 3;                                                 \
        entry_output_condition = ex.token;                                     \
    }                                                                          \
    catch (std::exception& ex) {                                               \
        entry_output_type = 2;                                                 \
        entry_output_condition = PROTECT(exception_condition(ex));             \
        ++nprot;                                                               \
    }                                                                          \
    catch (...) {                                                              \
        entry_output_type = 2;                                                 \
        entry_output_condition =                                               \
            PROTECT(string_to_try_error("c++ exception (unknown reason)"));    \
        ++nprot;                                                               \
    }                                                                          \
    if (entry_output_type == 1) {                                              \
        Rf_onintr();                                                           \
    }                                                                          \
    if (entry_output_type == 2) {                                              \
        SEXP expr = PROTECT(Rf_lang2(stop_sym, entry_output_condition));       \
        ++nprot;                                                               \
        Rf_eval(expr, R_BaseEnv);                                              \
    }                                                                          \
    if (entry_output_type == 3) {                                              \
        Rcpp::internal::resumeJump(entry_output_condition);                    \
    }                                                                          \
    UNPROTECT(nprot);                                                          \
    return R_NilValue;

// group_sum_cpp
Rcpp::NumericVector group_sum_cpp(const arma::mat& values, const arma::vec& panel_bounds);
RcppExport SEXP _Quillfern_group_sum_cpp(SEXP valuesSEXP, SEXP panel_boundsSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::mat&, values);
    ENTRY_ARG(const arma::vec&, panel_bounds);
    rcpp_result_gen = Rcpp::wrap(group_sum_cpp(values, panel_bounds));
    return rcpp_result_gen;
END_ENTRY
}
// group_weighted_design_cpp
Rcpp::NumericVector group_weighted_design_cpp(const arma::mat& design, const arma::mat& weights, const arma::vec& panel_bounds, const arma::mat& mixture_weights, bool use_mixture);
RcppExport SEXP _Quillfern_group_weighted_design_cpp(SEXP designSEXP, SEXP weightsSEXP, SEXP panel_boundsSEXP, SEXP mixture_weightsSEXP, SEXP use_mixtureSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::mat&, design);
    ENTRY_ARG(const arma::mat&, weights);
    ENTRY_ARG(const arma::vec&, panel_bounds);
    ENTRY_ARG(const arma::mat&, mixture_weights);
    ENTRY_ARG(bool, use_mixture);
    rcpp_result_gen = Rcpp::wrap(group_weighted_design_cpp(design, weights, panel_bounds, mixture_weights, use_mixture));
    return rcpp_result_gen;
END_ENTRY
}
// logsum_weights_cpp
Rcpp::List logsum_weights_cpp(const arma::vec& log_terms, double mixture_rows);
RcppExport SEXP _Quillfern_logsum_weights_cpp(SEXP log_termsSEXP, SEXP mixture_rowsSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::vec&, log_terms);
    ENTRY_ARG(double, mixture_rows);
    rcpp_result_gen = Rcpp::wrap(logsum_weights_cpp(log_terms, mixture_rows));
    return rcpp_result_gen;
END_ENTRY
}
// logsum_score_cpp
Rcpp::NumericVector logsum_score_cpp(const arma::vec& log_terms, const arma::mat& scores, double mixture_rows);
RcppExport SEXP _Quillfern_logsum_score_cpp(SEXP log_termsSEXP, SEXP scoresSEXP, SEXP mixture_rowsSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::vec&, log_terms);
    ENTRY_ARG(const arma::mat&, scores);
    ENTRY_ARG(double, mixture_rows);
    rcpp_result_gen = Rcpp::wrap(logsum_score_cpp(log_terms, scores, mixture_rows));
    return rcpp_result_gen;
END_ENTRY
}
// bilinear_reduce_cpp
Rcpp::List bilinear_reduce_cpp(const arma::vec& log_weight_u, const arma::vec& log_weight_v, const arma::vec& u, const arma::vec& v, double interaction, bool moments);
RcppExport SEXP _Quillfern_bilinear_reduce_cpp(SEXP log_weight_uSEXP, SEXP log_weight_vSEXP, SEXP uSEXP, SEXP vSEXP, SEXP interactionSEXP, SEXP momentsSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::vec&, log_weight_u);
    ENTRY_ARG(const arma::vec&, log_weight_v);
    ENTRY_ARG(const arma::vec&, u);
    ENTRY_ARG(const arma::vec&, v);
    ENTRY_ARG(double, interaction);
    ENTRY_ARG(bool, moments);
    rcpp_result_gen = Rcpp::wrap(bilinear_reduce_cpp(log_weight_u, log_weight_v, u, v, interaction, moments));
    return rcpp_result_gen;
END_ENTRY
}
// bilinear_cells_cpp
Rcpp::NumericVector bilinear_cells_cpp(const arma::vec& log_weight_u, const arma::vec& log_weight_v, const arma::vec& u, const arma::vec& v, double interaction, const arma::mat& score_u, const arma::mat& score_v, const arma::vec& score_interaction, const arma::vec& cell_u, const arma::vec& cell_v, double n_cells_u, double n_cells_v);
RcppExport SEXP _Quillfern_bilinear_cells_cpp(SEXP log_weight_uSEXP, SEXP log_weight_vSEXP, SEXP uSEXP, SEXP vSEXP, SEXP interactionSEXP, SEXP score_uSEXP, SEXP score_vSEXP, SEXP score_interactionSEXP, SEXP cell_uSEXP, SEXP cell_vSEXP, SEXP n_cells_uSEXP, SEXP n_cells_vSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::vec&, log_weight_u);
    ENTRY_ARG(const arma::vec&, log_weight_v);
    ENTRY_ARG(const arma::vec&, u);
    ENTRY_ARG(const arma::vec&, v);
    ENTRY_ARG(const arma::mat&, score_u);
    ENTRY_ARG(const arma::mat&, score_v);
    ENTRY_ARG(const arma::vec&, score_interaction);
    ENTRY_ARG(const arma::vec&, cell_u);
    ENTRY_ARG(const arma::vec&, cell_v);
    ENTRY_ARG(double, interaction);
    ENTRY_ARG(double, n_cells_u);
    ENTRY_ARG(double, n_cells_v);
    rcpp_result_gen = Rcpp::wrap(bilinear_cells_cpp(log_weight_u, log_weight_v, u, v, interaction, score_u, score_v, score_interaction, cell_u, cell_v, n_cells_u, n_cells_v));
    return rcpp_result_gen;
END_ENTRY
}
// mixture_moments_cpp
Rcpp::List mixture_moments_cpp(const arma::vec& log_terms, const arma::mat& gradients, const arma::mat& hessians, const arma::mat& third_derivatives, double mixture_rows, int latent_count);
RcppExport SEXP _Quillfern_mixture_moments_cpp(SEXP log_termsSEXP, SEXP gradientsSEXP, SEXP hessiansSEXP, SEXP third_derivativesSEXP, SEXP mixture_rowsSEXP, SEXP latent_countSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::vec&, log_terms);
    ENTRY_ARG(const arma::mat&, gradients);
    ENTRY_ARG(const arma::mat&, hessians);
    ENTRY_ARG(const arma::mat&, third_derivatives);
    ENTRY_ARG(double, mixture_rows);
    ENTRY_ARG(int, latent_count);
    rcpp_result_gen = Rcpp::wrap(mixture_moments_cpp(log_terms, gradients, hessians, third_derivatives, mixture_rows, latent_count));
    return rcpp_result_gen;
END_ENTRY
}
// row_contract_cpp
Rcpp::NumericVector row_contract_cpp(const arma::mat& left, const arma::mat& right, int blocks);
RcppExport SEXP _Quillfern_row_contract_cpp(SEXP leftSEXP, SEXP rightSEXP, SEXP blocksSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    ENTRY_ARG(const arma::mat&, left);
    ENTRY_ARG(const arma::mat&, right);
    ENTRY_ARG(int, blocks);
    rcpp_result_gen = Rcpp::wrap(row_contract_cpp(left, right, blocks));
    return rcpp_result_gen;
END_ENTRY
}

static const R_CallMethodDef CallEntries[] = {
    {"_Quillfern_group_sum_cpp", (DL_FUNC) &_Quillfern_group_sum_cpp, 2},
    {"_Quillfern_group_weighted_design_cpp", (DL_FUNC) &_Quillfern_group_weighted_design_cpp, 5},
    {"_Quillfern_logsum_weights_cpp", (DL_FUNC) &_Quillfern_logsum_weights_cpp, 2},
    {"_Quillfern_logsum_score_cpp", (DL_FUNC) &_Quillfern_logsum_score_cpp, 3},
    {"_Quillfern_bilinear_reduce_cpp", (DL_FUNC) &_Quillfern_bilinear_reduce_cpp, 6},
    {"_Quillfern_bilinear_cells_cpp", (DL_FUNC) &_Quillfern_bilinear_cells_cpp, 12},
    {"_Quillfern_mixture_moments_cpp", (DL_FUNC) &_Quillfern_mixture_moments_cpp, 6},
    {"_Quillfern_row_contract_cpp", (DL_FUNC) &_Quillfern_row_contract_cpp, 3},
    {NULL, NULL, 0}
};

RcppExport void R_init_Quillfern(DllInfo *dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

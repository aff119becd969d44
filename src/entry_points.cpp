// .Call entry points of the package and their registration table.
//
// The entry points have the shape that Rcpp's attribute compiler generates
// for exported functions without a random-number scope. They differ in one
// place only: the translation of a C++ exception into an R condition, which
// reports the call of the R function that made the .Call and no C++ stack.

#include <RcppArmadillo.h>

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
    Rcpp::traits::input_parameter< const arma::mat& >::type values(valuesSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type panel_bounds(panel_boundsSEXP);
    rcpp_result_gen = Rcpp::wrap(group_sum_cpp(values, panel_bounds));
    return rcpp_result_gen;
END_ENTRY
}
// group_weighted_design_cpp
Rcpp::NumericVector group_weighted_design_cpp(const arma::mat& design, const arma::mat& weights, const arma::vec& panel_bounds, const arma::mat& mixture_weights, bool use_mixture);
RcppExport SEXP _Quillfern_group_weighted_design_cpp(SEXP designSEXP, SEXP weightsSEXP, SEXP panel_boundsSEXP, SEXP mixture_weightsSEXP, SEXP use_mixtureSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::mat& >::type design(designSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type weights(weightsSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type panel_bounds(panel_boundsSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type mixture_weights(mixture_weightsSEXP);
    Rcpp::traits::input_parameter< bool >::type use_mixture(use_mixtureSEXP);
    rcpp_result_gen = Rcpp::wrap(group_weighted_design_cpp(design, weights, panel_bounds, mixture_weights, use_mixture));
    return rcpp_result_gen;
END_ENTRY
}
// logsum_weights_cpp
Rcpp::List logsum_weights_cpp(const arma::vec& log_terms, double mixture_rows);
RcppExport SEXP _Quillfern_logsum_weights_cpp(SEXP log_termsSEXP, SEXP mixture_rowsSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::vec& >::type log_terms(log_termsSEXP);
    Rcpp::traits::input_parameter< double >::type mixture_rows(mixture_rowsSEXP);
    rcpp_result_gen = Rcpp::wrap(logsum_weights_cpp(log_terms, mixture_rows));
    return rcpp_result_gen;
END_ENTRY
}
// logsum_score_cpp
Rcpp::NumericVector logsum_score_cpp(const arma::vec& log_terms, const arma::mat& scores, double mixture_rows);
RcppExport SEXP _Quillfern_logsum_score_cpp(SEXP log_termsSEXP, SEXP scoresSEXP, SEXP mixture_rowsSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::vec& >::type log_terms(log_termsSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type scores(scoresSEXP);
    Rcpp::traits::input_parameter< double >::type mixture_rows(mixture_rowsSEXP);
    rcpp_result_gen = Rcpp::wrap(logsum_score_cpp(log_terms, scores, mixture_rows));
    return rcpp_result_gen;
END_ENTRY
}
// bilinear_reduce_cpp
Rcpp::List bilinear_reduce_cpp(const arma::vec& log_weight_u, const arma::vec& log_weight_v, const arma::vec& u, const arma::vec& v, double interaction, bool moments);
RcppExport SEXP _Quillfern_bilinear_reduce_cpp(SEXP log_weight_uSEXP, SEXP log_weight_vSEXP, SEXP uSEXP, SEXP vSEXP, SEXP interactionSEXP, SEXP momentsSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::vec& >::type log_weight_u(log_weight_uSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type log_weight_v(log_weight_vSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type u(uSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type v(vSEXP);
    Rcpp::traits::input_parameter< double >::type interaction(interactionSEXP);
    Rcpp::traits::input_parameter< bool >::type moments(momentsSEXP);
    rcpp_result_gen = Rcpp::wrap(bilinear_reduce_cpp(log_weight_u, log_weight_v, u, v, interaction, moments));
    return rcpp_result_gen;
END_ENTRY
}
// bilinear_cells_cpp
Rcpp::NumericVector bilinear_cells_cpp(const arma::vec& log_weight_u, const arma::vec& log_weight_v, const arma::vec& u, const arma::vec& v, double interaction, const arma::mat& score_u, const arma::mat& score_v, const arma::vec& score_interaction, const arma::vec& cell_u, const arma::vec& cell_v, double n_cells_u, double n_cells_v);
RcppExport SEXP _Quillfern_bilinear_cells_cpp(SEXP log_weight_uSEXP, SEXP log_weight_vSEXP, SEXP uSEXP, SEXP vSEXP, SEXP interactionSEXP, SEXP score_uSEXP, SEXP score_vSEXP, SEXP score_interactionSEXP, SEXP cell_uSEXP, SEXP cell_vSEXP, SEXP n_cells_uSEXP, SEXP n_cells_vSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::vec& >::type log_weight_u(log_weight_uSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type log_weight_v(log_weight_vSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type u(uSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type v(vSEXP);
    Rcpp::traits::input_parameter< double >::type interaction(interactionSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type score_u(score_uSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type score_v(score_vSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type score_interaction(score_interactionSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type cell_u(cell_uSEXP);
    Rcpp::traits::input_parameter< const arma::vec& >::type cell_v(cell_vSEXP);
    Rcpp::traits::input_parameter< double >::type n_cells_u(n_cells_uSEXP);
    Rcpp::traits::input_parameter< double >::type n_cells_v(n_cells_vSEXP);
    rcpp_result_gen = Rcpp::wrap(bilinear_cells_cpp(log_weight_u, log_weight_v, u, v, interaction, score_u, score_v, score_interaction, cell_u, cell_v, n_cells_u, n_cells_v));
    return rcpp_result_gen;
END_ENTRY
}
// mixture_moments_cpp
Rcpp::List mixture_moments_cpp(const arma::vec& log_terms, const arma::mat& gradients, const arma::mat& hessians, const arma::mat& third_derivatives, double mixture_rows, int latent_count);
RcppExport SEXP _Quillfern_mixture_moments_cpp(SEXP log_termsSEXP, SEXP gradientsSEXP, SEXP hessiansSEXP, SEXP third_derivativesSEXP, SEXP mixture_rowsSEXP, SEXP latent_countSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::vec& >::type log_terms(log_termsSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type gradients(gradientsSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type hessians(hessiansSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type third_derivatives(third_derivativesSEXP);
    Rcpp::traits::input_parameter< double >::type mixture_rows(mixture_rowsSEXP);
    Rcpp::traits::input_parameter< int >::type latent_count(latent_countSEXP);
    rcpp_result_gen = Rcpp::wrap(mixture_moments_cpp(log_terms, gradients, hessians, third_derivatives, mixture_rows, latent_count));
    return rcpp_result_gen;
END_ENTRY
}
// row_contract_cpp
Rcpp::NumericVector row_contract_cpp(const arma::mat& left, const arma::mat& right, int blocks);
RcppExport SEXP _Quillfern_row_contract_cpp(SEXP leftSEXP, SEXP rightSEXP, SEXP blocksSEXP) {
BEGIN_ENTRY
    Rcpp::RObject rcpp_result_gen;
    Rcpp::traits::input_parameter< const arma::mat& >::type left(leftSEXP);
    Rcpp::traits::input_parameter< const arma::mat& >::type right(rightSEXP);
    Rcpp::traits::input_parameter< int >::type blocks(blocksSEXP);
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

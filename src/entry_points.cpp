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

static const R_CallMethodDef CallEntries[] = {
    {"_Quillfern_group_sum_cpp", (DL_FUNC) &_Quillfern_group_sum_cpp, 2},
    {"_Quillfern_group_weighted_design_cpp", (DL_FUNC) &_Quillfern_group_weighted_design_cpp, 5},
    {NULL, NULL, 0}
};

RcppExport void R_init_Quillfern(DllInfo *dll) {
    R_registerRoutines(dll, NULL, CallEntries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

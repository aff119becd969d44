#ifndef QUILLFERN_H
#define QUILLFERN_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Results are defined operation by operation: every product and sum is
// rounded on its own. Keep the compiler from fusing a multiply and an add
// into one instruction in the code that follows. GCC is also asked to
// vectorize loops at -O2, as clang does by default: the element-wise loops
// down columns then run on packed doubles, which round every operation just
// as scalar code does; without permission to reassociate, no sum is split.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off", "tree-vectorize")
#endif

// Sum of n values as two running sums, one over the even and one over the
// odd positions, the last value of an odd count going to the first; the
// result is the first sum plus the second.
inline double sum_two_lanes(const double* x, arma::uword n) {
  double even = 0.0, odd = 0.0;
  arma::uword i = 0;
  for (; i + 1 < n; i += 2) {
    even += x[i];
    odd += x[i + 1];
  }
  if (i < n) even += x[i];
  return even + odd;
}

// A kernel writes its large results and scratch blocks right after
// allocating them, so it is the first to touch every one of their pages.
// Where Linux offers transparent huge pages on request, asking for them makes
// that one page fault per 2 MiB instead of one per 4 KiB, which on virtual
// machines is much of the run time of a streaming kernel. Only whole 2 MiB
// stretches inside the block are advised; no value changes, and a refused
// request changes nothing.
inline void prefer_huge_pages(double* data, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (start + count * sizeof(double)) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)count;
#endif
}

// The matrix library's refusal of more than 2^32 - 1 elements, for an
// element count formed in 64 bits.
inline void check_element_count(std::uint64_t count) {
  if (count > std::uint64_t(ARMA_MAX_UWORD)) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
}

// Refuses a result of rows x cols before anything is computed for it: more
// elements than 32 bits count fail with the matrix library's size error, and
// a row or column count that R's integer "dim" cannot hold with `message`.
inline void check_result_dims(std::uint64_t rows, std::uint64_t cols, const char* message) {
  check_element_count(rows * cols);
  const std::uint64_t dim_max = 2147483647;
  if (rows > dim_max || cols > dim_max) Rcpp::stop(message);
}

// Runs `f`, which calls R's API and returns an R object, so that an R error
// or other jump out of it (an allocation refused, a warning turned into an
// error, an ALTREP object refusing its data) unwinds the C++ frames as an
// Rcpp::LongjumpException, which the entry point resumes as the same jump.
// The jump itself skips `f`'s own frames: nothing in them may need a
// destructor, and objects created there are protected with PROTECT only.
template <typename F>
inline SEXP r_call(F f) {
  return Rcpp::unwindProtect(std::function<SEXP(void)>(f));
}

// A new R numeric vector of n elements, left for the caller to write.
inline Rcpp::NumericVector new_vector(std::size_t n) {
  return Rcpp::NumericVector(r_call([n] { return Rf_allocVector(REALSXP, R_xlen_t(n)); }));
}

// A new R numeric matrix of rows x cols, left for the kernel to write each
// element once. It carries the integer "dim" attribute that wrapping an
// arma::mat gives, without the result being built first and then copied.
// Like an arma::mat, it refuses more than 2^32 - 1 elements with the matrix
// library's size error, checked in 64 bits before anything is allocated;
// callers have made sure that both counts fit in R's integers.
inline Rcpp::NumericVector new_result(arma::uword rows, arma::uword cols) {
  check_element_count(std::uint64_t(rows) * cols);
  Rcpp::NumericVector result(r_call([rows, cols] {
    SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(rows) * cols));
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
    INTEGER(dim)[0] = static_cast<int>(rows);
    INTEGER(dim)[1] = static_cast<int>(cols);
    Rf_setAttrib(x, R_DimSymbol, dim);
    UNPROTECT(2);
    return x;
  }));
  prefer_huge_pages(result.begin(), result.size());
  return result;
}

// A new R list of the given elements, named in order.
inline Rcpp::List named_list(std::initializer_list<std::pair<const char*, SEXP>> elements) {
  return Rcpp::List(r_call([&elements] {
    const R_xlen_t n = static_cast<R_xlen_t>(elements.size());
    SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    R_xlen_t i = 0;
    for (const auto& element : elements) {
      SET_VECTOR_ELT(list, i, element.second);
      SET_STRING_ELT(names, i++, Rf_mkChar(element.first));
    }
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(2);
    return list;
  }));
}

// Lets a pending user interrupt end a long call: whenever about poll_work
// units of work (a log term formed, a score or a product term added) have
// been done since the last check, and, for the bilinear passes, at the top of
// every 64th outer iteration, so that a call stays interruptible whatever
// its shapes. The check runs under R_ToplevelExec and throws, so unwinding
// frees storage.
class InterruptPoll {
public:
  // Between two checks: a few milliseconds of any kernel's work.
  static constexpr std::uint64_t poll_work = std::uint64_t(1) << 20;

  void outer(arma::uword index) {
    if (index % 64 == 0) check();
  }
  void done(std::uint64_t units) {
    work_ += units;
    if (work_ >= poll_work) check();
  }

private:
  void check() {
    work_ = 0;
    Rcpp::checkUserInterrupt();
  }
  std::uint64_t work_ = 0;
};

// Validates panel bounds against a row count and returns them as indices.
arma::uvec panel_boundaries(const arma::vec& panel_bounds, arma::uword n_rows);

// Validates the mixture row count R against the log terms (component-major,
// R x K) and returns the R x K matrix of normalised component weights; the R
// log-sum values are written to value_out.
arma::mat normalized_weights(const arma::vec& log_terms, double mixture_rows,
                             arma::vec& value_out);

// For a score matrix of R * K component-major rows, the R rows of weighted
// score sums; components of exactly zero weight are left out.
arma::mat weighted_rows(const arma::mat& scores, const arma::mat& weights);

#endif

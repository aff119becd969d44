/* Machine probes for the benchmark suite, built at run time with R CMD SHLIB.
 *
 * - bench_noop<k>: do-nothing .Call routines of k arguments; timing one gives
 *   the bare cost of a .Call round trip with that many arguments.
 * - bench_read: streams a double vector once and returns its sum; eight
 *   independent accumulators keep the additions off the critical path, so the
 *   loop runs at the memory's read bandwidth for buffers beyond the caches.
 * - bench_exp: `reps` passes of the platform's exp() over a short vector that
 *   stays in the first-level cache; the results are summed so that no call can
 *   be dropped.
 * - bench_fresh: maps `bytes` of new memory, writes one byte in each page and
 *   unmaps it again: what the first touch of a new result of that size costs
 *   when the allocator hands out pages that the process has not used yet.
 * - bench_cpu_time: CPU time of the process in seconds. Timing by CPU time
 *   rather than by the wall clock keeps the other jobs of a shared machine out
 *   of the figures (while they still compete for the memory bus). */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <math.h>
#include <time.h>
#include <sys/mman.h>
#include <unistd.h>

#define UNUSED(x) (void) (x)

static SEXP bench_noop0(void) { return R_NilValue; }
static SEXP bench_noop1(SEXP a) { UNUSED(a); return R_NilValue; }
static SEXP bench_noop2(SEXP a, SEXP b) { UNUSED(a); UNUSED(b); return R_NilValue; }
static SEXP bench_noop3(SEXP a, SEXP b, SEXP c) {
    UNUSED(a); UNUSED(b); UNUSED(c);
    return R_NilValue;
}
static SEXP bench_noop5(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e) {
    UNUSED(a); UNUSED(b); UNUSED(c); UNUSED(d); UNUSED(e);
    return R_NilValue;
}
static SEXP bench_noop6(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f) {
    UNUSED(a); UNUSED(b); UNUSED(c); UNUSED(d); UNUSED(e); UNUSED(f);
    return R_NilValue;
}
static SEXP bench_noop12(SEXP a, SEXP b, SEXP c, SEXP d, SEXP e, SEXP f,
                         SEXP g, SEXP h, SEXP i, SEXP j, SEXP k, SEXP l) {
    UNUSED(a); UNUSED(b); UNUSED(c); UNUSED(d); UNUSED(e); UNUSED(f);
    UNUSED(g); UNUSED(h); UNUSED(i); UNUSED(j); UNUSED(k); UNUSED(l);
    return R_NilValue;
}

static SEXP bench_read(SEXP x) {
    const double *p = REAL(x);
    R_xlen_t n = XLENGTH(x), i = 0;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
    for (; i + 8 <= n; i += 8) {
        s0 += p[i];     s1 += p[i + 1]; s2 += p[i + 2]; s3 += p[i + 3];
        s4 += p[i + 4]; s5 += p[i + 5]; s6 += p[i + 6]; s7 += p[i + 7];
    }
    for (; i < n; ++i) s0 += p[i];
    return ScalarReal(((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)));
}

static SEXP bench_exp(SEXP x, SEXP reps) {
    const double *p = REAL(x);
    R_xlen_t n = XLENGTH(x);
    int r = asInteger(reps);
    double s0 = 0, s1 = 0;
    for (int k = 0; k < r; ++k) {
        R_xlen_t i = 0;
        for (; i + 2 <= n; i += 2) {
            s0 += exp(p[i]);
            s1 += exp(p[i + 1]);
        }
        for (; i < n; ++i) s0 += exp(p[i]);
    }
    return ScalarReal(s0 + s1);
}

static SEXP bench_fresh(SEXP bytes) {
    size_t n = (size_t) asReal(bytes), page = (size_t) sysconf(_SC_PAGESIZE);
    if (n == 0) return R_NilValue;
    char *p = mmap(NULL, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) error("mmap failed");
    for (size_t i = 0; i < n; i += page) p[i] = 1;
    munmap(p, n);
    return R_NilValue;
}

static SEXP bench_cpu_time(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return ScalarReal((double) t.tv_sec + 1e-9 * (double) t.tv_nsec);
}

static const R_CallMethodDef calls[] = {
    {"bench_noop0", (DL_FUNC) &bench_noop0, 0},
    {"bench_noop1", (DL_FUNC) &bench_noop1, 1},
    {"bench_noop2", (DL_FUNC) &bench_noop2, 2},
    {"bench_noop3", (DL_FUNC) &bench_noop3, 3},
    {"bench_noop5", (DL_FUNC) &bench_noop5, 5},
    {"bench_noop6", (DL_FUNC) &bench_noop6, 6},
    {"bench_noop12", (DL_FUNC) &bench_noop12, 12},
    {"bench_read", (DL_FUNC) &bench_read, 1},
    {"bench_exp", (DL_FUNC) &bench_exp, 2},
    {"bench_fresh", (DL_FUNC) &bench_fresh, 1},
    {"bench_cpu_time", (DL_FUNC) &bench_cpu_time, 0},
    {NULL, NULL, 0}
};

void R_init_machine(DllInfo *dll) {
    R_registerRoutines(dll, NULL, calls, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
}

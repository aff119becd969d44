# Developer entry points: `make test` and `make demo` set up everything they need.
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
# R packages the build and the tests need; on Debian their r-cran-* packages.
R_DEPS := Rcpp RcppArmadillo testthat

export R_LIBS := $(LIB)

.PHONY: all deps install test demo docs bench bench-quick bench-latent-class clean check-tools sweep \
        check-memory check-sanitizers check-constants check-gctorture check-all

all: test

# Installs what is missing: Debian's packages when root with apt, CRAN otherwise.
deps:
	@mkdir -p "$(LIB)"
	@missing=$$($(RSCRIPT) -e 'p <- commandArgs(TRUE); cat(p[!vapply(p, requireNamespace, TRUE, quietly = TRUE)])' $(R_DEPS)); \
	if [ -n "$$missing" ]; then \
	  echo "Installing R packages: $$missing"; \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    debs=$$(for p in $$missing; do printf 'r-cran-%s ' "$$p" | tr '[:upper:]' '[:lower:]'; done); \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$debs; \
	  else \
	    $(RSCRIPT) -e 'install.packages(commandArgs(TRUE), lib = Sys.getenv("R_LIBS"))' $$missing; \
	  fi; \
	fi

install: deps
	R CMD INSTALL --preclean --no-multiarch --library="$(LIB)" .

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) demo/quillfern.R

# Benchmarks against R alternatives and the machine's limits (bench/README.md);
# `make bench QUICK=1` is the same as `make bench-quick`.
bench: install
	$(RSCRIPT) bench/run.R $(if $(QUICK),--quick)

bench-quick: install
	$(RSCRIPT) bench/run.R --quick

# latent_class_logit() against plain R and flexmix, and on a two-worker
# cluster (bench/latent_class.R, several minutes); writes bench/latent_class.md.
# flexmix is left out at 200,000 units, where it ran for about 20 CPU minutes
# without finishing.
bench-latent-class: install
	$(RSCRIPT) bench/latent_class.R --flexmix-units=2000,20000

# Regenerates NAMESPACE and man/ from the roxygen comments (needs roxygen2).
docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

clean:
	rm -rf "$(LIB)" "$(CHECK_DIR)" src/*.o src/*.so

# ---- Reliability checks (README, "Reliability checks") ----
# Logs and the sanitizer build go to .check/.
CHECK_DIR := $(CURDIR)/.check
SWEEP_CALLS ?= 100000
SWEEP_SEED ?= 1
SAN_DIR := $(CHECK_DIR)/sanitizers
SAN_FLAGS := -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer
# R itself is not instrumented: no leak checks of R, and allocations past
# 2 GB fail (a bad_alloc the sweep reports) instead of exhausting the machine.
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=2048 \
           UBSAN_OPTIONS=print_stacktrace=1
VALGRIND := valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite \
            --track-origins=yes --num-callers=30 --xml=yes

# valgrind and the compiler's ASan runtime; valgrind from Debian when root with apt.
check-tools:
	@if ! command -v valgrind >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; \
	  else echo "valgrind is needed" >&2; exit 1; fi; \
	fi
	@test -f "$$(g++ -print-file-name=libasan.so)" || { echo "g++ has no libasan.so" >&2; exit 1; }

# The full bad-input sweep against the normal build, reproducible by seed;
# memory is capped so that a kernel allocating without bound fails instead.
sweep: install
	ulimit -v 8000000 && $(RSCRIPT) tools/sweep.R $(SWEEP_CALLS) $(SWEEP_SEED)

check-memory: install check-tools
	rm -rf "$(CHECK_DIR)/memcheck" && mkdir -p "$(CHECK_DIR)/memcheck"
	R -d "$(VALGRIND) --xml-file=$(CHECK_DIR)/memcheck/memcheck.%p.xml" --vanilla --no-echo \
	  -f tools/run-tests.R > "$(CHECK_DIR)/memcheck/tests.log" 2>&1; \
	status=$$?; tail -n 3 "$(CHECK_DIR)/memcheck/tests.log"; \
	$(RSCRIPT) tools/valgrind-report.R "$(CHECK_DIR)"/memcheck/memcheck.*.xml && exit $$status

# A clean build with the sanitizers from a copy of the sources into its own
# library, so src/ and .lib keep the normal build.
check-sanitizers: deps check-tools
	rm -rf "$(SAN_DIR)" && mkdir -p "$(SAN_DIR)/lib" "$(SAN_DIR)/pkg"
	cp -R DESCRIPTION NAMESPACE LICENSE R src man inst demo "$(SAN_DIR)/pkg/"
	rm -f "$(SAN_DIR)"/pkg/src/*.o "$(SAN_DIR)"/pkg/src/*.so
	printf '%s = $(SAN_FLAGS)\n' CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS > "$(SAN_DIR)/Makevars"
	printf 'LDFLAGS = -fsanitize=address,undefined\n' >> "$(SAN_DIR)/Makevars"
	R_MAKEVARS_USER="$(SAN_DIR)/Makevars" R CMD INSTALL --no-multiarch --no-test-load \
	  --library="$(SAN_DIR)/lib" "$(SAN_DIR)/pkg" > "$(SAN_DIR)/install.log" 2>&1 \
	  || { tail -n 30 "$(SAN_DIR)/install.log"; exit 1; }
	run="env R_LIBS=$(SAN_DIR)/lib LD_PRELOAD=$$(g++ -print-file-name=libasan.so) $(SAN_ENV)"; \
	$$run $(RSCRIPT) tools/run-tests.R > "$(SAN_DIR)/tests.log" 2>&1; tests=$$?; \
	$$run $(RSCRIPT) tools/sweep.R $(SWEEP_CALLS) $(SWEEP_SEED) > "$(SAN_DIR)/sweep.log" 2>&1; sweep=$$?; \
	tail -n 3 "$(SAN_DIR)/tests.log"; tail -n 4 "$(SAN_DIR)/sweep.log"; \
	if grep -a -n -E 'runtime error:|Sanitizer' "$(SAN_DIR)/tests.log" "$(SAN_DIR)/sweep.log"; then \
	  echo "Sanitizer reports above (logs in $(SAN_DIR))"; exit 1; fi; \
	test $$tests = 0 && test $$sweep = 0

# The test suite with every closure byte-compiled and R checking after each
# .Call that no compiler constant (a literal argument) was modified.
check-constants: install
	mkdir -p "$(CHECK_DIR)"
	R_CHECK_CONSTANTS=5 R_ENABLE_JIT=3 $(RSCRIPT) tools/run-tests.R > "$(CHECK_DIR)/constants.log" 2>&1; \
	status=$$?; tail -n 3 "$(CHECK_DIR)/constants.log"; \
	if grep -a -n -A 12 'compiler constant' "$(CHECK_DIR)/constants.log"; then exit 1; fi; \
	exit $$status

check-gctorture: install
	$(RSCRIPT) tools/gctorture.R

check-all: test check-constants check-gctorture check-memory check-sanitizers

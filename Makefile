# Developer entry points: `make test` and `make demo` set up everything they need.
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
# The installed package; remade only when a file it is built from changes.
INSTALLED := $(LIB)/Quillfern/installed.stamp
PKG_FILES := DESCRIPTION NAMESPACE $(wildcard R/*.R src/*.cpp src/*.h src/Makevars*) \
             $(shell find demo vignettes -type f 2>/dev/null)
# What an installation is made from, vignettes aside.
SOURCES := DESCRIPTION NAMESPACE LICENSE R src man demo
# The copy of the sources with the built vignettes that `make install` installs.
BUILD_DIR := $(CURDIR)/.build
# Tools beyond what DESCRIPTION lists: roxygen2 for `make docs`; knitr,
# rmarkdown and pandoc build the vignettes.
DOC_TOOLS := roxygen2 knitr rmarkdown

export R_LIBS := $(LIB)

.PHONY: all deps install test demo docs check check-fma check-fma-gcc check-fma-clang bench \
        bench-quick bench-polychoric bench-polychoric-sem bench-latent-class \
        bench-latent-class-starts bench-mixed-logit bench-interrupt clean check-tools sweep \
        check-memory check-sanitizers check-constants check-gctorture check-all

all: test

# Installs the R packages among $(1) that are missing (the word DESCRIPTION
# stands for all it lists in Imports, LinkingTo and Suggests) and the
# programs among $(2): Debian's packages (r-cran-<name in lower case> for R
# packages) when root with apt, and from CRAN into .lib the R packages
# Debian does not have; otherwise R packages from CRAN into .lib, and
# missing programs are reported.
define install_missing
	@mkdir -p "$(LIB)"
	@missing=$$($(RSCRIPT) tools/missing-packages.R $(1)); \
	programs=$$(for p in $(2); do command -v $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing$$programs" ]; then \
	  echo "Installing: $$missing $$programs"; \
	  cran="$$missing"; \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get update -qq; debs=; cran=; \
	    for p in $$missing; do \
	      deb=r-cran-$$(printf '%s' "$$p" | tr '[:upper:]' '[:lower:]'); \
	      if apt-cache policy "$$deb" 2>/dev/null | grep -q 'Candidate: [0-9]'; then debs="$$debs $$deb"; \
	      else cran="$$cran $$p"; fi; \
	    done; \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$debs $$programs; \
	  elif [ -n "$$programs" ]; then echo "Missing programs (install them): "$$programs >&2; fi; \
	  if [ -n "$$(echo $$cran)" ]; then \
	    $(RSCRIPT) -e 'install.packages(commandArgs(TRUE), lib = Sys.getenv("R_LIBS"), repos = c(CRAN = "https://cloud.r-project.org"))' $$cran; \
	  fi; \
	fi
endef

deps:
	$(call install_missing,DESCRIPTION $(DOC_TOOLS),pandoc)

install: $(INSTALLED)

# Installs the package from the checkout, where R's build compiles only the
# sources newer than their objects (objects older than a header or the
# Makevars are removed first, since those change every object); builds the
# vignettes with that installation into a copy of the sources, objects
# included, as R CMD build would; and installs the copy, which compiles
# nothing and installs the vignettes too.
$(INSTALLED): $(PKG_FILES) | deps
	@for dep in src/*.h src/Makevars; do \
	  if [ -n "$$(find src -maxdepth 1 -name '*.o' ! -newer "$$dep")" ]; then \
	    rm -f src/*.o src/*.so; break; \
	  fi; \
	done
	R CMD INSTALL --no-multiarch --library="$(LIB)" .
	rm -rf "$(BUILD_DIR)" && mkdir -p "$(BUILD_DIR)/Quillfern"
	cp -pR $(SOURCES) vignettes "$(BUILD_DIR)/Quillfern/"
	$(RSCRIPT) tools/build-vignettes.R "$(BUILD_DIR)/Quillfern"
	R CMD INSTALL --no-multiarch --library="$(LIB)" "$(BUILD_DIR)/Quillfern"
	touch "$@"

test: install
	$(RSCRIPT) tools/run-tests.R

demo: install
	$(RSCRIPT) demo/quillfern.R

# The kernels against R alternatives and the machine's limits, then their
# interrupt latency (bench/README.md); `make bench QUICK=1` is the same as
# `make bench-quick`.
bench: install
	$(RSCRIPT) bench/run.R $(if $(QUICK),--quick)
	$(RSCRIPT) bench/interrupt.R $(if $(QUICK),--quick)

bench-quick:
	$(MAKE) bench QUICK=1

# How soon long kernel calls end after SIGINT; writes bench/interrupt.md.
bench-interrupt: install
	$(RSCRIPT) bench/interrupt.R

# polychoric() against polycor, psych and lavaan; writes bench/polychoric.md.
bench-polychoric: install
	$(RSCRIPT) bench/polychoric.R

# polychoric() + lavaan_stats() against lavaan's sample statistics for
# WLSMV at 25 to 100 items (half an hour or more); writes bench/polychoric_sem.md.
bench-polychoric-sem: install
	$(RSCRIPT) bench/polychoric_sem.R

# latent_class_logit() against plain R and flexmix, on a two-worker cluster
# and its memory (bench/latent_class.R, about ten minutes); writes
# bench/latent_class.md. flexmix is left out at 200,000 units, where it ran
# for about 20 CPU minutes without finishing.
bench-latent-class: install
	$(RSCRIPT) bench/latent_class.R --flexmix-units=2000,20000 --memory-units=200000,1000000

# mixed_logit() against logitr on the yogurt and Electricity panels, on a
# two-worker cluster and its memory (bench/mixed_logit.R, about 20 minutes);
# writes bench/mixed_logit.md. mlogit (about 200 s a fit) is kept from its
# own run: `Rscript bench/mixed_logit.R --cases=mlogit` reruns it.
bench-mixed-logit: install
	$(RSCRIPT) bench/mixed_logit.R --cases='^(logitr|ours)'

# The starts of latent_class_logit() on mlogit's Electricity data, 3 and 4
# classes, against the former default of 10 draws climbed as they are
# (bench/latent_class_starts.R, about ten minutes); writes
# bench/latent_class_starts.md.
bench-latent-class-starts: install
	$(RSCRIPT) bench/latent_class_starts.R

# Regenerates NAMESPACE and man/ from the roxygen comments.
docs:
	$(call install_missing,roxygen2)
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

clean:
	rm -rf "$(LIB)" "$(BUILD_DIR)" "$(CHECK_DIR)" src/*.o src/*.so

# ---- Checks (CONTRIBUTING.md) ----
# Logs and the separate builds go to .check/.
CHECK_DIR := $(CURDIR)/.check
CRAN_DIR := $(CHECK_DIR)/cran
FMA_DIR := $(CHECK_DIR)/fma
# The tests that compare results bit for bit.
BIT_EXACT_TESTS := panel|mixture|moments|bilinear
SWEEP_CALLS ?= 100000
SWEEP_SEED ?= 1
SAN_DIR := $(CHECK_DIR)/sanitizers
SAN_FLAGS := -g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer
# R itself is not instrumented: no leak checks of R, and allocations past
# 2 GB fail (a bad_alloc the sweep reports) instead of exhausting the machine.
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=2048 \
           UBSAN_OPTIONS=print_stacktrace=1
VALGRIND := valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,possible \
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

# The test files of the kernels and their wrappers: under valgrind the
# estimators' tests would only repeat the same native calls, many times slower.
KERNEL_TESTS := ^(bilinear|entry|limits|mixture|moments|panel|panel-paths|sweep|wrappers)$$

check-memory: install check-tools
	rm -rf "$(CHECK_DIR)/memcheck" && mkdir -p "$(CHECK_DIR)/memcheck"
	R -d "$(VALGRIND) --xml-file=$(CHECK_DIR)/memcheck/memcheck.%p.xml" --vanilla --no-echo \
	  -f tools/run-tests.R --args "$(KERNEL_TESTS)" > "$(CHECK_DIR)/memcheck/tests.log" 2>&1; \
	status=$$?; tail -n 3 "$(CHECK_DIR)/memcheck/tests.log"; \
	$(RSCRIPT) tools/valgrind-report.R "$(CHECK_DIR)"/memcheck/memcheck.*.xml && exit $$status

# A clean build with the sanitizers from a copy of the sources into its own
# library, so src/ and .lib keep the normal build.
check-sanitizers: deps check-tools
	rm -rf "$(SAN_DIR)" && mkdir -p "$(SAN_DIR)/lib" "$(SAN_DIR)/pkg"
	cp -R $(SOURCES) "$(SAN_DIR)/pkg/"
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

# The package as CRAN checks it, offline: R CMD build (which builds the
# vignette), then R CMD check --as-cran on the tarball (qpdf is one of the
# tools it needs). Fails on any ERROR or
# WARNING and on any NOTE other than those a check without network gives;
# fails first when regenerating man/ or NAMESPACE would change them.
check: deps
	$(call install_missing,,qpdf)
	rm -rf "$(CRAN_DIR)" && mkdir -p "$(CRAN_DIR)/docs"
	cp -R DESCRIPTION NAMESPACE R man "$(CRAN_DIR)/docs/"
	cd "$(CRAN_DIR)/docs" && $(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)' \
	  > ../roxygen.log 2>&1 || { tail -n 20 ../roxygen.log; exit 1; }
	@for f in DESCRIPTION NAMESPACE man; do \
	  diff -r "$$f" "$(CRAN_DIR)/docs/$$f" || { echo "$$f is not what roxygen2 makes of R/: run make docs and commit the result" >&2; exit 1; }; \
	done
	cd "$(CRAN_DIR)" && R CMD build "$(CURDIR)" > build.log 2>&1 || { tail -n 30 build.log; exit 1; }
	cd "$(CRAN_DIR)" && _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0 \
	  R CMD check --as-cran $$(command -v pdflatex >/dev/null || echo --no-manual) \
	  Quillfern_*.tar.gz > check.log 2>&1; \
	$(RSCRIPT) "$(CURDIR)/tools/check-log.R" Quillfern.Rcheck/00check.log

# The bit-exact tests against builds with -O3 -march=native: with g++ and,
# when clang++ is present (installed here like the other tools), with
# clang++ and -ffp-contract=on, which lets clang fuse a multiply and an add
# within an expression unless the code forbids it. Each build is a copy of
# the sources into its own library under .check/fma/ (as for the
# sanitizers): the kernels must not let the compiler fuse or reorder their
# arithmetic where the CPU has FMA, so the shared object must not contain a
# single fused multiply-add instruction either.
check-fma: deps
	$(call install_missing,,clang)
	@g++ -march=native -dM -E -x c++ /dev/null | grep -q __FMA__ \
	  || echo "Note: this CPU has no FMA, so the builds cannot fuse operations here"
	@$(MAKE) --no-print-directory check-fma-gcc
	@if command -v clang++ >/dev/null 2>&1; then $(MAKE) --no-print-directory check-fma-clang; \
	  else echo "Note: no clang++, so only the g++ build was checked"; fi

FMA_FLAGS_gcc := -O3 -march=native
FMA_FLAGS_clang := -O3 -march=native -ffp-contract=on
# clang++ for every C++ standard, keeping R's default one (R CMD config CXX
# gives the compiler, then that standard's flag).
FMA_COMPILERS_clang = printf 'CXX = clang++ $(wordlist 2,9,$(shell R CMD config CXX))\n'; \
                      printf '%s = clang++\n' CXX11 CXX14 CXX17;

check-fma-gcc check-fma-clang: check-fma-%:
	rm -rf "$(FMA_DIR)/$*" && mkdir -p "$(FMA_DIR)/$*/lib" "$(FMA_DIR)/$*/pkg"
	cp -R $(SOURCES) "$(FMA_DIR)/$*/pkg/"
	rm -f "$(FMA_DIR)/$*"/pkg/src/*.o "$(FMA_DIR)/$*"/pkg/src/*.so
	{ $(FMA_COMPILERS_$*) printf '%s = $(FMA_FLAGS_$*)\n' CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS; } \
	  > "$(FMA_DIR)/$*/Makevars"
	R_MAKEVARS_USER="$(FMA_DIR)/$*/Makevars" R CMD INSTALL --no-multiarch \
	  --library="$(FMA_DIR)/$*/lib" "$(FMA_DIR)/$*/pkg" > "$(FMA_DIR)/$*/install.log" 2>&1 \
	  || { tail -n 30 "$(FMA_DIR)/$*/install.log"; exit 1; }
	@fused=$$(objdump -d --no-show-raw-insn "$(FMA_DIR)/$*/lib/Quillfern/libs/Quillfern.so" \
	  | grep -c -E '[[:space:]]vfn?m(add|sub)'); \
	  if [ "$$fused" != 0 ]; then echo "The $* build has $$fused fused multiply-add instructions" >&2; exit 1; fi
	R_LIBS="$(FMA_DIR)/$*/lib" $(RSCRIPT) tools/run-tests.R '$(BIT_EXACT_TESTS)'

check-all: test check-fma check-constants check-gctorture check-memory check-sanitizers

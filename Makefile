# Developer entry points: `make test` and `make demo` set up everything they need.
RSCRIPT ?= Rscript
LIB := $(CURDIR)/.lib
# R packages the build and the tests need; on Debian their r-cran-* packages.
R_DEPS := Rcpp RcppArmadillo testthat

export R_LIBS := $(LIB)

.PHONY: all deps install test demo docs bench bench-quick clean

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

# Regenerates NAMESPACE and man/ from the roxygen comments (needs roxygen2).
docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

clean:
	rm -rf "$(LIB)" src/*.o src/*.so

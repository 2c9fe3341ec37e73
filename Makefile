# tavik: the commands the README gives. `make check` runs every test; `make demo` runs
# the main job. Both install what is missing first (see `setup`).
.POSIX:
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c

RLIB := $(CURDIR)/.rlib
BUILD := $(CURDIR)/build
JOBS := $(shell nproc 2>/dev/null || echo 2)
RSCRIPT := R_LIBS=$(RLIB) Rscript --vanilla

DEBIAN_PACKAGES := r-base-dev r-cran-testthat r-cran-fdrtool r-cran-igraph r-cran-matrix r-cran-knitr r-cran-rmarkdown pandoc r-cran-huge r-cran-vegan \
  r-cran-future r-cran-parallelly r-cran-future.batchtools cmake g++ make \
  libgtest-dev googletest libbenchmark-dev chromium r-cran-png
# The Bioconductor containers that the tests and the vignette read (suggested only).
DEBIAN_PACKAGES += r-bioc-biobase r-bioc-summarizedexperiment r-bioc-all
# What building and running the package needs (the demo), and what its vignette adds;
# DEBIAN_PACKAGES above is everything `make check` uses.
DEMO_PACKAGES := r-base-dev r-cran-matrix r-cran-igraph g++ make
VIGNETTE_PACKAGES := r-cran-knitr r-cran-rmarkdown pandoc
# The tarball is built with its vignette, so that every install carries it; the demo's
# install leaves it out (--no-build-vignettes) and needs no knitr or pandoc.
VIGNETTE_BUILD :=

.PHONY: setup install install-user docs native sanitize sanitize-r rtest rcheck sources check demo bench clean

# Every part of `make check` notes its wall time in $(TIMES) (its first and last recipe
# lines), and `make check` prints them at the end.
TIMES := $(BUILD)/check-times
part_start = @mkdir -p $(TIMES) && date +%s > $(TIMES)/$@.start
part_end = @echo $$(( $$(date +%s) - $$(cat $(TIMES)/$@.start) )) > $(TIMES)/$@.seconds

setup:
	@missing=""; \
	for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "setup: installing$$missing"; \
	    apt-get update -qq; \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	  else \
	    echo "setup: these Debian packages are missing:$$missing"; \
	    echo "setup: install them (sudo apt-get install$$missing) and run make again"; \
	    exit 1; \
	  fi; \
	fi

# Every library source must be compiled into the package.
sources:
	@listed=$$(tr ' \\' '\n\n' < src/Makevars.in | grep '\.o$$' | sed 's/\.o$$/.cpp/' | sort); \
	present=$$(cd src && ls */*.cpp | sort); \
	if [ "$$listed" != "$$present" ]; then \
	  echo "src/Makevars.in and src/*/*.cpp disagree:"; diff <(echo "$$listed") <(echo "$$present") || true; exit 1; \
	fi

# Built from a source tarball, so that the working tree never holds object files.
install: setup sources
	$(part_start)
	@mkdir -p $(RLIB) $(BUILD)/pkg
	@rm -f $(BUILD)/pkg/tavik_*.tar.gz
	cd $(BUILD)/pkg && MAKEFLAGS=-j$(JOBS) R CMD build $(VIGNETTE_BUILD) --no-manual $(CURDIR) >build.log 2>&1 || { cat build.log; exit 1; }
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-multiarch -l $(RLIB) $(BUILD)/pkg/tavik_*.tar.gz >$(BUILD)/pkg/install.log 2>&1 || { cat $(BUILD)/pkg/install.log; exit 1; }
	@echo "install: tavik installed into .rlib"
	$(part_end)

# The same tarball (with its vignette) installed for the user's own R: into R's default
# library, .libPaths()[1], or when that is not writable into the personal library
# (R_LIBS_USER, created if missing), as install.packages() would.
install-user:
	@$(MAKE) --no-print-directory install DEBIAN_PACKAGES="$(DEMO_PACKAGES) $(VIGNETTE_PACKAGES)"
	@lib=$$(Rscript --vanilla -e 'l <- .libPaths()[1]; if (file.access(l, 2) != 0) { l <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$$path.sep)[[1]][1]); dir.create(l, recursive = TRUE, showWarnings = FALSE) }; cat(l)'); \
	MAKEFLAGS=-j$(JOBS) R CMD INSTALL --no-multiarch -l "$$lib" $(BUILD)/pkg/tavik_*.tar.gz >$(BUILD)/pkg/install-user.log 2>&1 || { cat $(BUILD)/pkg/install-user.log; exit 1; }; \
	echo "install-user: tavik installed into $$lib; library(tavik) loads it in any R session"

# The README's quick start run line by line against the installed package, and the
# vignette found by vignette() there.
docs: install
	$(RSCRIPT) tests/docs/check_docs.R README.md

native: setup
	$(part_start)
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/native -j $(JOBS) >/dev/null
	$(BUILD)/native/tavik_native_tests --gtest_brief=1
	$(part_end)

# The bit-identity sweeps run a slice of their tables here (tests/native/support/
# sweep_tables.h; TAVIK_FULL_SWEEPS=1 runs them whole), their full tables under `native`.
sanitize: setup
	$(part_start)
	cmake -S tests/native -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DTAVIK_SANITIZE=ON >/dev/null
	cmake --build $(BUILD)/asan -j $(JOBS) >/dev/null
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(BUILD)/asan/tavik_native_tests --gtest_brief=1
	$(part_end)

# The package built with AddressSanitizer and UndefinedBehaviorSanitizer into a library of
# its own, loaded into R with the sanitizer runtime preloaded (R itself is not built with
# it, so the runtime must come first), and the R tests run through it. Any sanitizer
# report ends R with an error. R's own allocations are not tracked for leaks
# (detect_leaks=0): R frees much of its memory only at exit, and the library's storage is
# checked for leaks by the native suite under `sanitize`.
ASAN_RLIB := $(BUILD)/rlib-asan
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
sanitize-r: install
	$(part_start)
	@mkdir -p $(ASAN_RLIB) $(BUILD)/asan-r
	@printf 'CXX17 = %s %s\nCXX17FLAGS = -g -O1\n' "$$(R CMD config CXX17)" "$(SANITIZE_FLAGS)" > $(BUILD)/asan-r/Makevars
	R_MAKEVARS_USER=$(BUILD)/asan-r/Makevars MAKEFLAGS=-j$(JOBS) \
	  R CMD INSTALL --no-multiarch --no-test-load -l $(ASAN_RLIB) $(BUILD)/pkg/tavik_*.tar.gz >$(BUILD)/asan-r/install.log 2>&1 || { cat $(BUILD)/asan-r/install.log; exit 1; }
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  TAVIK_SANITIZED=1 R_LIBS=$(ASAN_RLIB):$(RLIB) Rscript --vanilla tests/run_r_tests.R
	$(part_end)

# The browser test of write_html() pages must run here, not skip (TAVIK_REQUIRE_BROWSER).
rtest: install
	$(part_start)
	TAVIK_REQUIRE_BROWSER=1 $(RSCRIPT) tests/run_r_tests.R
	$(part_end)

# R CMD check of the built tarball; any ERROR or WARNING fails the build. The tests are
# not run a third time here (--no-tests): `rtest` and `sanitize-r` run them; nor the
# vignette's code a second time (--no-vignettes): the R CMD build above ran it.
rcheck: install
	$(part_start)
	@rm -rf $(BUILD)/rcheck && mkdir -p $(BUILD)/rcheck
	cd $(BUILD)/rcheck && MAKEFLAGS=-j$(JOBS) R_LIBS=$(RLIB) R CMD build --no-manual $(CURDIR) >build.log 2>&1 || { cat build.log; exit 1; }
	cd $(BUILD)/rcheck && MAKEFLAGS=-j$(JOBS) _R_CHECK_FORCE_SUGGESTS_=false R_LIBS=$(RLIB) \
	  R CMD check --no-manual --no-build-vignettes --no-vignettes --no-tests $(BUILD)/rcheck/tavik_*.tar.gz >check.log 2>&1 || true
	@log=$(BUILD)/rcheck/check.log; \
	status=$$(grep '^Status:' $$log || echo 'Status: did not finish'); \
	echo "rcheck: $$status"; \
	if echo "$$status" | grep -qE 'did not finish|ERROR|WARNING'; then \
	  grep -nE '(\.\.\.|^) *(ERROR|WARNING)$$' -A 15 $$log || tail -40 $$log; \
	  exit 1; \
	fi
	$(part_end)

# The parts of `make check`, CHECK_JOBS at a time: the native suites (plain and under the
# sanitizers) are independent of each other and of the R parts, which share one install.
# The longest chains first, so that the single-threaded test runs overlap.
CHECK_PARTS := sanitize rtest sanitize-r rcheck native docs
CHECK_JOBS := 2

check: setup sources
	@rm -rf $(TIMES)
	@start=$$(date +%s); status=0; \
	$(MAKE) --no-print-directory -j$(CHECK_JOBS) -Otarget $(CHECK_PARTS) || status=$$?; \
	echo "check: wall time of each part (s; $(CHECK_JOBS) parts at a time on $$(nproc) cores)"; \
	for f in $(TIMES)/*.seconds; do \
	  [ -f "$$f" ] && printf '  %-12s %5d\n' "$$(basename "$$f" .seconds)" "$$(cat "$$f")"; \
	done; \
	printf '  %-12s %5d\n' total $$(( $$(date +%s) - start )); \
	[ $$status = 0 ] || exit $$status
	@echo "check: native, sanitizer (native and through R) and R tests passed"

demo:
	@$(MAKE) --no-print-directory install DEBIAN_PACKAGES="$(DEMO_PACKAGES)" VIGNETTE_BUILD=--no-build-vignettes
	$(RSCRIPT) demo/run_demo.R

# The peers the benchmarks compare with; installed for `make bench` only.
BENCH_PACKAGES := r-cran-corpcor r-cran-huge r-bioc-all r-bioc-biobase chromium pngquant \
  r-bioc-metagenomeseq r-bioc-dirichletmultinomial

bench: install
	@$(MAKE) --no-print-directory setup DEBIAN_PACKAGES="$(BENCH_PACKAGES)"
	cmake -S bench -B $(BUILD)/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/bench -j $(JOBS) >/dev/null
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || true; done
	@for s in bench/*.R; do [ -f "$$s" ] && $(RSCRIPT) "$$s" || true; done

clean:
	rm -rf $(BUILD) $(RLIB) src/*/*.o src/*.so

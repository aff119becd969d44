# The chunk engine on clusters, for both estimators: what workers load,
# workers that fail to start, interrupts at any point of a fit, and the
# options that size the work.

# Binary panels of 5 rows of two classes, covariate x.
simulate_binary_panels <- function(units) {
  class <- rep(sample(2, units, replace = TRUE), each = 5)
  data <- data.frame(unit = rep(seq_len(units), each = 5), x = rnorm(5 * units))
  data$y <- as.numeric(runif(5 * units) < plogis(c(-1, 1)[class] + c(0.5, -1)[class] * data$x))
  data
}

set.seed(11)
small_panels <- simulate_binary_panels(150)
# 15 items make 105 pairs, two chunks of them.
ordinal_items <- as.data.frame(apply(matrix(rnorm(300 * 15), 300) %*% chol(0.5 + 0.5 * diag(15)),
                                     2, findInterval, c(-1, 0, 1)))

fit_panels <- function(data = small_panels, starts = 2, ...) {
  set.seed(3)
  latent_class_logit(y ~ x, data, id = unit, starts = starts, trace = FALSE, ...)
}

without_call <- function(fit) structure(fit, call = NULL)

test_that("workers load the copy of the package loaded here, from a library not on .libPaths()", {
  skip_on_cran()
  library <- normalizePath(dirname(getNamespaceInfo("Quillfern", "path")))
  serial <- fit_panels()
  serial_matrix <- polychoric(ordinal_items, progress = FALSE)
  # Workers that do not find the package in their own libraries.
  withr::local_envvar(R_LIBS = NA)
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  own_libraries <- unique(unlist(parallel::clusterEvalQ(cluster, .libPaths())))
  skip_if(any(file.exists(file.path(own_libraries, "Quillfern"))),
          "the workers find an installed copy of the package")
  withr::local_libpaths(character(), action = "replace")
  expect_false(library %in% normalizePath(.libPaths()))
  for (workers in list(cluster, 2)) {
    on_cluster <- fit_panels(cluster = workers)
    expect_identical(on_cluster$evaluation$workers, 2L)
    expect_identical(coef(on_cluster), coef(serial))
    expect_identical(vcov(on_cluster), vcov(serial))
    expect_identical(without_call(polychoric(ordinal_items, cluster = workers, progress = FALSE)),
                     without_call(serial_matrix))
  }
  loaded <- parallel::clusterEvalQ(cluster, getNamespaceInfo("Quillfern", "path"))
  expect_identical(normalizePath(dirname(unlist(loaded))), rep(library, 2))
})

test_that("a worker with another copy of the package loaded is an error that names the cluster", {
  skip_on_cran()
  library <- normalizePath(dirname(getNamespaceInfo("Quillfern", "path")))
  cluster <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  # The worker's copy claims to come from elsewhere.
  parallel::clusterCall(cluster, loadNamespace, "Quillfern", lib.loc = library)
  parallel::clusterEvalQ(cluster, assign("path", file.path(tempdir(), "Quillfern"),
                                         envir = asNamespace("Quillfern")[[".__NAMESPACE__."]]))
  elsewhere <- parallel::clusterEvalQ(cluster, normalizePath(tempdir()))[[1]]
  message <- sprintf("\"cluster\": worker 1 has Quillfern loaded from %s, not from %s as this session has: restart the cluster (parallel::stopCluster(), then parallel::makeCluster())",
                     elsewhere, library)
  expect_error(fit_panels(cluster = cluster), message, fixed = TRUE)
  expect_error(polychoric(ordinal_items, cluster = cluster, progress = FALSE), message,
               fixed = TRUE)
})

test_that("workers started before a start fails part-way are stopped", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/environ"))
  marker <- sprintf("QUILLFERN_TEST_START=%d", Sys.getpid())
  withr::local_envvar(QUILLFERN_TEST_START = Sys.getpid())
  # The starter connects one worker, then runs out of connections.
  start <- parallel::makePSOCKcluster
  failing <- function(names, ...) {
    first <- start(1, ...)
    stop("all connections are in use")
  }
  replace_starter <- function(starter) {
    parallel_namespace <- asNamespace("parallel")
    unlockBinding("makePSOCKcluster", parallel_namespace)
    assign("makePSOCKcluster", starter, envir = parallel_namespace)
    lockBinding("makePSOCKcluster", parallel_namespace)
  }
  replace_starter(failing)
  on.exit(replace_starter(start), add = TRUE)
  before <- getAllConnections()
  message <- "\"cluster\": could not start 2 workers: all connections are in use"
  expect_error(fit_panels(cluster = 2), message, fixed = TRUE)
  expect_error(polychoric(ordinal_items, cluster = 2, progress = FALSE), message, fixed = TRUE)
  expect_identical(getAllConnections(), before)
  expect_true(processes_gone(marker))
})

test_that("a fit interrupted at any point leaves the cluster ready for the next fit", {
  skip_if_no_interrupts()
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(try(parallel::stopCluster(cluster), silent = TRUE), add = TRUE)
  serial <- fit_panels()
  # The next fit on the cluster returns the serial fit; only after a second
  # signal may a worker be gone (a message under way broken off).
  check_next_fit <- function(delay, label) {
    again <- within_seconds(tryCatch(fit_panels(cluster = cluster), error = identity), 120)
    expect_false(inherits(again, "interrupt"), label = label)
    if (inherits(again, "error")) {
      expect_gt(length(delay), 1)
      expect_match(conditionMessage(again), "^\"cluster\": worker [12] does not answer",
                   label = label)
      try(parallel::stopCluster(cluster), silent = TRUE)
      cluster <<- parallel::makePSOCKcluster(2)
    } else {
      expect_identical(coef(again), coef(serial), label = label)
      expect_identical(vcov(again), vcov(serial), label = label)
    }
  }
  # Signals while copies of 20 MB of chunks go to the workers, over the
  # time the engine takes to start and close.
  engine_on <- asNamespace("Quillfern")$chunk_engine
  chunks <- lapply(1:24, function(i) list(x = runif(1e5)))
  ship <- function() suppressMessages(engine_on(chunks, cluster, tasks = 2)$close())
  took <- system.time(ship())[["elapsed"]]
  for (delay in took * seq(0.05, 0.95, by = 0.1)) {
    interrupted <- interrupt_during(ship, delay = delay)
    if (!interrupted$finished) expect_s3_class(interrupted$cond, "interrupt")
    check_next_fit(delay, sprintf("chunks interrupted at %.2f s", delay))
  }
  # Signals from the model frame of a fit to its starts under way and the
  # wait for them; a second signal leaves the answers under way to the next
  # fit.
  large <- simulate_binary_panels(20000)
  signals <- c(as.list(c(0.3, 1, 2)), list(c(0.8, 1.4), c(2, 2.6)))
  # Starts on the workers; evaluations of 24 chunks on the workers.
  settings <- list(list(), list(Quillfern.block_bytes = 1e5, Quillfern.copy_bytes = 0))
  for (delay in signals) {
    for (options in settings) {
      label <- sprintf("fit interrupted at %s s, options %s", paste(delay, collapse = " and "),
                       paste(names(options), collapse = ", "))
      interrupted <- withr::with_options(options, interrupt_during(function() suppressMessages(
        fit_panels(large, starts = 500, cluster = cluster)), delay = delay))
      expect_s3_class(interrupted$cond, "interrupt")
      check_next_fit(delay, label)
    }
  }
})

test_that("the next fit brings back in step a worker whose answer an interrupt cut off", {
  skip_on_cran()
  ns <- asNamespace("Quillfern")
  cluster <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  ns$attach_workers(cluster)
  # Worker 2 answers 800 kB, of which the first 100 kB are read, as when
  # an interrupt cuts the answer off; the answer is no longer owed.
  ns$post_request(cluster, 2, ns$request_bytes("identity", list(runif(1e5))))
  ns$wait_for_message(cluster[[2]])
  readBin(cluster[[2]]$con, "raw", 1e5)
  ns$forget_worker(cluster[[2]])
  again <- fit_panels(cluster = cluster)
  expect_identical(again$evaluation$workers, 2L)
  expect_identical(coef(again), coef(fit_panels()))
})

test_that("the options that size the work must be numbers of bytes", {
  option_error <- function(name, least, value) {
    sprintf("option \"%s\" must be a finite number of bytes, at least %s, not %s", name, least,
            value)
  }
  bad <- list(NA, "a", Inf, -1, c(1e6, 2e6), 100)
  shown <- c("NA", "\"a\"", "Inf", "-1", "a numeric of length 2", "100")
  for (i in seq_along(bad)) {
    withr::with_options(list(Quillfern.block_bytes = bad[[i]]),
                        expect_error(fit_panels(), option_error("Quillfern.block_bytes", 1024,
                                                                shown[i]), fixed = TRUE))
    withr::with_options(list(Quillfern.chunk_bytes = bad[[i]]),
                        expect_error(fit_panels(), option_error("Quillfern.chunk_bytes", 1024,
                                                                shown[i]), fixed = TRUE))
    # Copies of the data are weighed only for a cluster, before it starts.
    if (shown[i] != "100") {
      withr::with_options(list(Quillfern.copy_bytes = bad[[i]]),
                          expect_error(fit_panels(cluster = 2), option_error("Quillfern.copy_bytes",
                                                                             0, shown[i]),
                                       fixed = TRUE))
    }
  }
  # The least values are allowed, and so are integers: many chunks and
  # blocks of one unit each give the fit of the defaults.
  serial <- fit_panels()
  withr::with_options(list(Quillfern.block_bytes = 1024L, Quillfern.chunk_bytes = 1024),
                      expect_equal(coef(fit_panels()), coef(serial), tolerance = 1e-6))
})

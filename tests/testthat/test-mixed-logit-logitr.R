# With the same standard draws shared by all households, the simulated
# log-likelihood is logitr's: ours at logitr's estimates equals its optimum,
# a fit started near it reaches the same optimum, and several starts reach
# one at least as high (this likelihood has several local optima).
test_that("with logitr's draws the log-likelihood and optimum are logitr's", {
  skip_if_not_installed("logitr")
  yogurt <- as.data.frame(logitr::yogurt)
  set.seed(3)
  # Columns of all five coefficients; the fixed price's is zero.
  draws <- cbind(0, matrix(rnorm(50 * 4), 50, 4))
  theirs <- suppressMessages(logitr::logitr(
    data = yogurt, outcome = "choice", obsID = "obsID", panelID = "id",
    pars = c("price", "feat", "brand"), randPars = c(feat = "n", brand = "n"),
    standardDraws = draws, numDraws = 50, numCores = 1))
  random <- c(feat = "n", brandhiland = "n", brandweight = "n", brandyoplait = "n")
  # logitr makes its sds positive by changing the sign of their draws, and
  # keeps the draws it used.
  shared <- theirs$standardDraws[, -1]
  objective <- mixed_logit_objective(choice ~ price + feat + brand, yogurt, id = id,
                                     choice_set = obsID, random = random, draws = shared)
  expect_equal(objective$value(coef(theirs)), theirs$logLik, tolerance = 1e-10)

  near <- mixed_logit(choice ~ price + feat + brand, yogurt, id = id, choice_set = obsID,
                      random = random, draws = shared, control = list(sd_start = 0.5),
                      trace = FALSE)
  expect_equal(as.numeric(logLik(near)), theirs$logLik, tolerance = 1e-8)
  expect_equal(unname(coef(near)), unname(coef(theirs)), tolerance = 1e-3)
  set.seed(1)
  best <- mixed_logit(choice ~ price + feat + brand, yogurt, id = id, choice_set = obsID,
                      random = random, draws = shared, starts = 5, trace = FALSE)
  expect_gte(as.numeric(logLik(best)), theirs$logLik)
})

# Simulated item banks for the polychoric benchmarks: `items` items of five
# categories loading 0.4 to 0.8 on one factor, n answers each, a share
# `missing` of them missing at random.
simulate_items <- function(n, items, seed, missing = 0) {
  set.seed(seed)
  loadings <- seq(0.4, 0.8, length.out = items)
  factor_score <- rnorm(n)
  latent <- outer(factor_score, loadings) +
    matrix(rnorm(n * items), n) %*% diag(sqrt(1 - loadings^2))
  cuts <- c(-1.3, -0.4, 0.4, 1.3)
  data <- as.data.frame(apply(latent, 2, function(v) findInterval(v, cuts) + 1))
  names(data) <- sprintf("item%02d", seq_len(items))
  if (missing > 0) data[] <- lapply(data, function(v) replace(v, runif(n) < missing, NA))
  data
}

## Location scale data: subject-level BS covariate u1, WS covariates w1, w2, a random scale effect
## and a location effect on the WS variance.
make_lsm <- function(nsubj = 40, nper = 8, seed = 1) {
  set.seed(seed)
  id <- rep(seq_len(nsubj), each = nper)
  u1 <- rep(rbinom(nsubj, 1, 0.5), each = nper)
  x1 <- rnorm(nsubj * nper)
  x2 <- rep(rnorm(nsubj), each = nper)
  w1 <- rnorm(nsubj * nper)
  w2 <- rbinom(nsubj * nper, 1, 0.4)
  th1 <- rep(rnorm(nsubj), each = nper)
  th2 <- rep(rnorm(nsubj), each = nper)
  bsd <- sqrt(exp(-0.2 + 0.6 * u1))
  wsd <- sqrt(exp(-0.5 + 0.3 * w1 - 0.4 * w2 + 0.3 * th1 + 0.5 * th2))
  y <- 1 + 0.5 * x1 - 0.3 * x2 + bsd * th1 + wsd * rnorm(nsubj * nper)
  data.frame(id = id, y = y, x1 = x1, x2 = x2, u1 = u1, w1 = w1, w2 = w2,
             g = factor(c("a", "b", "c")[id %% 3 + 1]))
}

lsm <- make_lsm()
ema_data <- function() {
  e <- new.env()
  utils::data("ema", package = "zelmoran", envir = e)
  e$ema
}

## The fits most tests share, made once.
fits <- new.env()
shared_fit <- function(name) {
  if (is.null(fits[[name]]))
    fits[[name]] <- switch(name,
      lsm = zelmoran(y ~ x1 + x2, lsm, id = "id", bs = ~u1, ws = ~w1 + w2, ncov = 1, nq = 7),
      ema = zelmoran(mood ~ female + stress, ema_data(), id = "id", bs = ~female,
                     ws = ~female + stress, ncov = 1))
  fits[[name]]
}

## Random intercepts and slopes of t (correlated) and of x1, a subject-level BS covariate u1, WS
## covariate w1 and a random scale; intercept = 0 leaves the random intercept out.
make_slopes <- function(nsubj = 60, nper = 10, seed = 3, intercept = 1) {
  set.seed(seed)
  id <- rep(seq_len(nsubj), each = nper)
  t <- rep(seq(-1, 1, length.out = nper), nsubj) + rnorm(nsubj * nper, sd = 0.1)
  x1 <- rnorm(nsubj * nper)
  u1 <- rep(rbinom(nsubj, 1, 0.5), each = nper)
  w1 <- rnorm(nsubj * nper)
  th1 <- rnorm(nsubj); th2 <- 0.5 * th1 + sqrt(0.75) * rnorm(nsubj)
  b0 <- intercept * rep(sqrt(exp(0.2 + 0.4 * u1[seq(1, by = nper, length.out = nsubj)])) * th1,
                        each = nper)
  b1 <- rep(0.6 * th2, each = nper)
  b2 <- rep(0.4 * rnorm(nsubj), each = nper)
  om <- rep(rnorm(nsubj), each = nper)
  wsd <- sqrt(exp(-0.6 + 0.3 * w1 + 0.4 * om))
  y <- 2 + 0.5 * x1 + 0.3 * t + b0 + b1 * t + b2 * x1 + wsd * rnorm(nsubj * nper)
  data.frame(id = id, y = y, t = t, x1 = x1, u1 = u1, w1 = w1)
}
slopes <- make_slopes()
slopes_only <- make_slopes(seed = 4, intercept = 0)

## Predictions on the fitted or new data, and simulation from a fitted model.

predict.zelmoran <- function(object, newdata, type = c("mean", "ws_var", "bs_var"),
                             re.form = NULL, model = NULL, id = NULL,
                             allow.new.levels = FALSE, ...) {
  type <- match.arg(type)
  m <- .model(object, model)
  population <- !is.null(re.form) && (identical(re.form, NA) || identical(re.form, ~0))
  if (!is.null(re.form) && !population)
    stop("zelmoran: 're.form' must be NULL (subject effects) or NA (population level)",
         call. = FALSE)
  if (missing(newdata) || is.null(newdata)) {
    if (population) {
      p <- .predictors(m, object$X, object$U, object$W, 0, 0)
    } else {
      p <- .fitted_parts(object, m)
    }
    return(naresid(object$na.action, setNames(p[[type]], names(object$y))))
  }
  mm <- function(part) {
    tt <- delete.response(object$terms[[part]])
    mf <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels[[part]])
    model.matrix(tt, mf, contrasts.arg = object$contrasts[[part]])
  }
  X <- mm("mean"); U <- mm("bs"); W <- mm("ws")
  th1 <- th2 <- rep(0, nrow(X))
  if (!population) {
    if (is.null(id)) {
      if (is.null(object$idname) || !object$idname %in% names(newdata))
        stop("zelmoran: give the subjects of 'newdata' as 'id', or re.form = NA", call. = FALSE)
      id <- newdata[[object$idname]]
    }
    if (length(id) != nrow(X))
      stop("zelmoran: 'id' must have one value per row of 'newdata'", call. = FALSE)
    k <- match(as.character(id), as.character(object$subjects$id))
    if (anyNA(k) && !allow.new.levels)
      stop("zelmoran: 'newdata' holds subjects that were not fitted; use allow.new.levels = TRUE ",
           "for population-level predictions of those", call. = FALSE)
    known <- !is.na(k)
    th1[known] <- m$eb_mean[k[known], 1L]
    if (ncol(m$eb_mean) == 2L) th2[known] <- m$eb_mean[k[known], 2L]
  }
  p <- .predictors(m, X, U, W, th1, th2)
  setNames(p[[type]], rownames(newdata))
}

## Draws new outcomes for the fitted observations from model m: new random location and scale
## effects per subject, then normal errors.
simulate.zelmoran <- function(object, nsim = 1, seed = NULL, model = NULL, ...) {
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) runif(1)
  if (is.null(seed)) {
    rng <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    old <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", old, envir = .GlobalEnv))
  }
  m <- .model(object, model)
  K <- object$nsubj
  two <- ncol(m$eb_mean) == 2L
  sims <- lapply(seq_len(nsim), function(i) {
    th1 <- rnorm(K)
    th2 <- if (two) rnorm(K) else rep(0, K)
    p <- .predictors(m, object$X, object$U, object$W, th1[object$subject], th2[object$subject])
    naresid(object$na.action, p$mean + sqrt(p$ws_var) * rnorm(object$nobs))
  })
  names(sims) <- paste0("sim_", seq_len(nsim))
  out <- as.data.frame(sims)
  rownames(out) <- names(naresid(object$na.action, object$y))
  attr(out, "seed") <- rng
  out
}

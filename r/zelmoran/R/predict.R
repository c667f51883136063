## Predictions on the fitted or new data, and simulation from a fitted model.

## level "subject" uses each row's EB effects where its subject was fitted and the population
## mean (effects 0) for other rows, with one warning giving how many; "population" uses 0 for
## all. lme4's re.form = NA or ~0 is "population", re.form = NULL "subject". New data without
## the subject column are predicted at the population level with a warning.
predict.zelmoran <- function(object, newdata, type = c("mean", "ws_var", "bs_var"),
                             level = c("subject", "population"), re.form, model = NULL,
                             id = NULL, ...) {
  type <- match.arg(type)
  level <- match.arg(level)
  if (!missing(re.form)) {
    if (is.null(re.form)) level <- "subject"
    else if (identical(re.form, NA) || (inherits(re.form, "formula") &&
                                        identical(re.form[[length(re.form)]], 0)))
      level <- "population"
    else stop("zelmoran: 're.form' must be NULL (subject level) or NA or ~0 (population level)",
              call. = FALSE)
  }
  population <- level == "population"
  m <- .model(object, model)
  if (missing(newdata) || is.null(newdata)) {
    out <- if (type == "bs_var") exp(drop(object$U %*% .part(m, "bs")))
           else if (population) .library_rows(object, m, object$raw, NULL)[[type]]
           else .fitted_parts(object, m)[[type]]
    return(naresid(object$na.action, setNames(out, names(object$y))))
  }
  if (!is.data.frame(newdata))
    stop("zelmoran: 'newdata' must be a data frame", call. = FALSE)
  ## The new rows' designs as the fit's, not standardized (the library standardizes as it did).
  mm <- function(part) {
    tt <- delete.response(object$terms[[part]])
    mf <- model.frame(tt, newdata, na.action = na.pass, xlev = object$xlevels[[part]])
    model.matrix(tt, mf, contrasts.arg = object$contrasts[[part]])
  }
  mats <- lapply(c(mean = "mean", bs = "bs", ws = "ws", re = "re"), mm)
  if (type == "bs_var")
    return(setNames(exp(drop(.standardize(mats$bs, object$scaling$bs) %*% .part(m, "bs"))),
                    rownames(newdata)))
  subj <- NULL
  if (!population) {
    idn <- .idname(object)
    if (is.null(id) && !idn %in% names(newdata)) {
      warning(sprintf(paste0("zelmoran: 'newdata' has no subject column '%s': predictions are ",
                             "at the population level"), idn), call. = FALSE)
    } else {
      if (is.null(id)) id <- newdata[[idn]]
      if (length(id) != nrow(mats$mean))
        stop("zelmoran: 'id' must have one value per row of 'newdata'", call. = FALSE)
      subj <- match(as.character(id), as.character(object$subjects$id))
      if (anyNA(subj))
        warning(sprintf(paste0("zelmoran: %d of %d rows of 'newdata' have subjects that were not ",
                               "fitted: those are predicted at the population level"),
                        sum(is.na(subj)), length(subj)), call. = FALSE)
    }
  }
  setNames(.library_rows(object, m, mats, subj)[[type]], rownames(newdata))
}

## Draws new outcomes for the fitted observations from model m: new random location effects
## (theta ~ N(0, I_q)) and scale effect per subject, then normal errors.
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
  q <- m$layout$q
  scale <- ncol(m$eb_mean) > q
  sims <- lapply(seq_len(nsim), function(i) {
    theta <- matrix(rnorm(K * q), K, q)
    omega <- if (scale) rnorm(K) else rep(0, K)
    p <- .predictors(m, object$X, object$U, object$W, object$Z,
                     theta[object$subject, , drop = FALSE], omega[object$subject])
    naresid(object$na.action, p$mean + sqrt(p$ws_var) * rnorm(object$nobs))
  })
  names(sims) <- paste0("sim_", seq_len(nsim))
  out <- as.data.frame(sims)
  rownames(out) <- names(naresid(object$na.action, object$y))
  attr(out, "seed") <- rng
  out
}

## Fitting: the formula interface over the library's C API.


## Names of the scale parameters of model 3 for a value of ncov.
.scale_names <- function(ncov) switch(ncov + 1L, "sd", c("loc", "sd"), c("loc", "loc2", "sd"))

## Design matrix of one sub-model from the combined model frame: the columns handed to the library
## (without the intercept) and the full matrix as fitted (intercept first when there is one).
.design <- function(tt, mf, what, contrasts = NULL) {
  mm <- model.matrix(tt, mf, contrasts.arg = contrasts)
  storage.mode(mm) <- "double"
  intercept <- attr(tt, "intercept") == 1L
  if (ncol(mm) > 0L && nrow(mm) > 0L && all(is.finite(mm)) && qr(mm)$rank < ncol(mm))
    stop(sprintf("zelmoran: the %s design is rank deficient (columns: %s)", what,
                 paste(colnames(mm), collapse = ", ")), call. = FALSE)
  keep <- colnames(mm) != "(Intercept)"
  list(full = mm, lib = unname(mm[, keep, drop = FALSE]), intercept = intercept,
       contrasts = attr(mm, "contrasts"))
}

## A library message that names an element of the data it was given, reworded to name the row of
## the data and the column of the design.
.data_message <- function(msg, rows, des) {
  m <- regmatches(msg, regexec("^zelmoran: ([xuwy])\\[([0-9]+)\\].* is not finite$", msg))[[1L]]
  if (!length(m)) return(msg)
  e <- as.numeric(m[3L])
  n <- length(rows)
  if (m[2L] == "y") return(sprintf("zelmoran: the outcome is not finite in row '%s' of the data",
                                   rows[e + 1]))
  d <- des[[c(x = "mean", u = "bs", w = "ws")[[m[2L]]]]]
  cols <- setdiff(colnames(d$full), "(Intercept)")
  sprintf("zelmoran: column '%s' of the %s is not finite in row '%s' of the data",
          cols[e %/% n + 1], c(x = "mean model", u = "BS variance model",
                               w = "WS variance model")[[m[2L]]], rows[e %% n + 1])
}

zelmoran <- function(formula, data, id, bs = ~1, ws = ~1, ncov = 1, nq = 11, aquad = TRUE,
                     conv = 1e-5, maxit = 200, subset, na.action, threads = 0,
                     verbose = FALSE) {
  cl <- match.call()
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("zelmoran: 'formula' must be a two-sided formula such as y ~ x1 + x2", call. = FALSE)
  for (f in list(bs = bs, ws = ws))
    if (!inherits(f, "formula") || length(f) != 2L)
      stop("zelmoran: 'bs' and 'ws' must be one-sided formulas such as ~ 1 or ~ x1", call. = FALSE)
  if (missing(id)) stop("zelmoran: 'id' (the subject identifiers) is missing", call. = FALSE)
  if (missing(data)) data <- environment(formula)

  ## One model frame over the variables of the three sub-models and the identifiers, so that
  ## subset and na.action act on all of them together.
  all_f <- formula
  all_f[[3L]] <- call("+", call("+", formula[[3L]], bs[[2L]]), ws[[2L]])
  environment(all_f) <- environment(formula)
  idname <- NULL
  mfc <- match.call(expand.dots = FALSE)
  mfc <- mfc[c(1L, match(c("data", "subset", "na.action"), names(mfc), 0L))]
  mfc$formula <- all_f
  mfc$drop.unused.levels <- TRUE
  if (is.character(id) && length(id) == 1L && is.data.frame(data) && id %in% names(data)) {
    idname <- id
    mfc$id <- as.name(id)
  } else {
    if (is.character(id) && length(id) == 1L && is.data.frame(data) && nrow(data) != 1L)
      stop(sprintf("zelmoran: 'id' column '%s' is not in 'data'", id), call. = FALSE)
    mfc$id <- cl$id
  }
  mfc[[1L]] <- quote(stats::model.frame)
  mf <- eval(mfc, parent.frame())
  if (nrow(mf) == 0L) stop("zelmoran: no complete observations to fit", call. = FALSE)
  idv <- mf[["(id)"]]
  if (is.factor(idv)) idv <- droplevels(idv)

  y <- model.response(mf)
  if (!is.numeric(y) || NCOL(y) != 1L)
    stop("zelmoran: the outcome must be a numeric vector", call. = FALSE)
  y <- as.double(y)
  tt <- list(mean = terms(formula, data = if (is.data.frame(data)) data else NULL),
             bs = terms(bs), ws = terms(ws))
  what <- c(mean = "mean model", bs = "BS variance model", ws = "WS variance model")
  des <- lapply(names(tt), function(k) .design(tt[[k]], mf, what[[k]]))
  names(des) <- names(tt)

  ## The library takes a subject's observations as consecutive rows: order the rows by subject
  ## (subjects in order of first appearance, rows within a subject as they come).
  key <- match(idv, unique(idv))
  ord <- order(key, method = "radix")
  s <- list(nq = nq, aquad = aquad, maxit = maxit, ncov = ncov, threads = threads)
  for (k in names(s))
    if (length(s[[k]]) != 1L || is.na(s[[k]]) || !(is.numeric(s[[k]]) || is.logical(s[[k]])) ||
        abs(as.numeric(s[[k]])) > .Machine$integer.max)
      stop(sprintf("zelmoran: '%s' must be a single whole number", k), call. = FALSE)
  if (!is.numeric(conv) || length(conv) != 1L)
    stop("zelmoran: 'conv' must be a single number", call. = FALSE)
  settings <- as.integer(c(nq, as.logical(aquad), maxit, ncov, 0L, des$mean$intercept,
                           des$bs$intercept, des$ws$intercept, threads, 3L))
  rows <- function(m) m[ord, , drop = FALSE]
  res <- tryCatch(
    .Call(zm_fit_r, y[ord], as.integer(key[ord]), rows(des$mean$lib), rows(des$bs$lib),
          rows(des$ws$lib), settings, as.double(conv), isTRUE(verbose)),
    error = function(e) stop(.data_message(conditionMessage(e), rownames(mf)[ord], des),
                             call. = FALSE))

  n <- length(y)
  ncov <- as.integer(ncov)
  cols <- lapply(des, function(d) colnames(d$full))
  back <- integer(n)
  back[ord] <- seq_len(n)
  models <- vector("list", 3L)
  for (k in 1:3) {
    m <- res$models[[k]]
    if (m$status == -1L) next
    sz <- m$sizes
    nm <- list(beta = cols$mean, alpha = cols$bs, tau = cols$ws[seq_len(sz[3L])],
               scale = if (sz[4L] > 0L) .scale_names(ncov) else character(0))
    block <- rep(names(nm), lengths(nm))
    term <- unlist(nm, use.names = FALSE)
    full <- paste(block, term, sep = ".")
    est <- setNames(m$estimates, full)
    V <- m$vcov
    dimnames(V) <- list(full, full)
    ebm <- m$eb_mean
    ebv <- m$eb_var
    models[[k]] <- structure(list(
      model = k, status = m$status, status_text = m$status_text, converged = m$status == 0L,
      passes = m$passes, loglik = m$loglik, deviance = m$deviance, ridge = m$ridge,
      maxder = m$maxder, npar = length(est), coefficients = est,
      se = setNames(m$se, full), vcov = V, block = setNames(block, full),
      term = setNames(term, full),
      eb_mean = ebm, eb_var = ebv,
      residuals = m$resid[back]), class = "zelmoran_model")
    if (m$status != 0L)
      warning(sprintf("zelmoran: model %d did not converge: %s", k, m$status_text), call. = FALSE)
  }
  names(models) <- c("1", "2", "3")

  subjects <- data.frame(id = unique(idv), nobs = tabulate(key, nbins = length(unique(idv))),
                         stringsAsFactors = FALSE)
  structure(list(
    call = cl, formula = formula, bs = bs, ws = ws, terms = tt, model = mf,
    na.action = attr(mf, "na.action"), idname = idname,
    xlevels = lapply(tt, function(t) .getXlevels(t, mf)),
    contrasts = lapply(des, `[[`, "contrasts"),
    y = setNames(y, rownames(mf)), X = des$mean$full, U = des$bs$full, W = des$ws$full,
    id = idv, subject = key, subjects = subjects, nobs = n, nsubj = nrow(subjects),
    settings = list(ncov = ncov, nq = as.integer(nq), aquad = as.logical(aquad), conv = conv,
                    maxit = as.integer(maxit), threads = as.integer(threads)),
    models = models), class = "zelmoran")
}

## The library's version string.
zelmoran_version <- function() .Call(zm_version_r)

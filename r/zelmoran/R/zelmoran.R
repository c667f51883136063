## Fitting: the formula interface over the library's C API.


## Random location effects at most.
.max_effects <- 3L

## The layout of a model's parameters from the library's sizes (p, r, s, ns, q, nalpha, ncorr;
## its r counts the whole BS block, nalpha): beta (p), alpha (r = nalpha - q + 1 of the first
## effect's BS variance model), the further effects' log variances (q - 1), the correlation
## parameters eta (ncorr), tau (s), the scale parameters (ns).
.layout <- function(sz) list(p = sz[[1L]], r = sz[[6L]] - sz[[5L]] + 1L, s = sz[[3L]],
                             ns = sz[[4L]], q = sz[[5L]], nalpha = sz[[6L]], ncorr = sz[[7L]])

## The sub-model a parameter's part belongs to, as summary groups them and tidy names the
## component: the further effects' variances and correlations form the "re" block.
.block_of <- c(mean = "mean", bs = "bs", revar = "re", recor = "re", ws = "ws", scale = "scale")

## The random location effects' names: "Intercept" for the intercept, else the design's column.
.effect_names <- function(cols) ifelse(cols == "(Intercept)", "Intercept", cols)

## The random-effect terms of a mean formula: every `(lhs | group)` (or bare `lhs | group`) among
## the formula's top-level terms (those joined by + and -). Returns the formula without them (`fixed`), the terms (each
## with its expression, the effects' formula `~ lhs`, whether it has an intercept, the number q
## of effects, the grouping expression and whether it was written with `||`) and the grouping
## shared by them (NULL when there is none).
.parse_random <- function(formula) {
  found <- list()
  bar <- function(e) is.call(e) && (identical(e[[1L]], as.name("|")) ||
                                    identical(e[[1L]], as.name("||")))
  walk <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      l <- walk(e[[2L]]); r <- walk(e[[3L]])
      if (is.null(l)) return(r)
      if (is.null(r)) return(l)
      return(call("+", l, r))
    }
    if (is.call(e) && identical(e[[1L]], as.name("-")) && length(e) == 3L) {
      l <- walk(e[[2L]])
      return(call("-", if (is.null(l)) 1 else l, e[[3L]]))
    }
    inner <- e
    while (is.call(inner) && identical(inner[[1L]], as.name("("))) inner <- inner[[2L]]
    if (bar(inner)) {
      found[[length(found) + 1L]] <<- inner
      return(NULL)
    }
    e
  }
  rhs <- walk(formula[[3L]])
  terms <- lapply(found, function(b) {
    ef <- eval(call("~", b[[2L]]))
    environment(ef) <- environment(formula)
    tt <- terms(ef)
    list(expr = b, effects = ef, intercept = attr(tt, "intercept") == 1L,
         q = attr(tt, "intercept") + length(attr(tt, "term.labels")), group = b[[3L]],
         double = identical(b[[1L]], as.name("||")))
  })
  fixed <- formula
  fixed[[3L]] <- if (is.null(rhs)) 1 else rhs
  groups <- unique(lapply(terms, `[[`, "group"))
  list(fixed = fixed, terms = terms, group = if (length(groups) == 1L) groups[[1L]] else NULL,
       groups = groups)
}

## The random-effect terms the model fits: one term (effects | id), id a column, the effects an
## intercept (unless 0 + or - 1) and up to two slopes, e.g. (1 | id), (1 + time | id),
## (0 + time | id). Returns the effects' formula (~ 1 when the formula has no term, as with
## id = "id") and the term's text.
.check_random <- function(random) {
  if (length(random$terms) > 1L)
    stop(sprintf(paste0("zelmoran: %d random-effect terms; the model has one, such as (1 | id) ",
                        "or (1 + time | id)"), length(random$terms)), call. = FALSE)
  .refuse_bars(random$fixed, "the mean formula")
  if (!length(random$terms)) return(list(effects = ~1, text = "(1 | id)"))
  t <- random$terms[[1L]]
  txt <- paste(deparse(t$expr), collapse = " ")
  g <- paste(deparse(t$group), collapse = " ")
  lhs <- paste(deparse(t$expr[[2L]]), collapse = " ")
  if (!is.name(t$group))
    stop(sprintf("zelmoran: the grouping of '%s' must be one column of the data, as in (1 | id)",
                 txt), call. = FALSE)
  if (t$double)
    stop(sprintf(paste0("zelmoran: '%s': '||' (uncorrelated effects) is not supported; write ",
                        "(%s | %s) (correlated effects)"), txt, lhs, g), call. = FALSE)
  if (t$q == 0L)
    stop(sprintf("zelmoran: '%s' has no random effect: write (1 | %s) for the random intercept",
                 txt, g), call. = FALSE)
  .refuse_bars(t$effects, sprintf("the random effects of '%s'", txt))
  list(effects = t$effects, text = sprintf("(%s)", txt))
}

## A `|` left in a formula (outside I()) would be read as a logical or: refused.
.refuse_bars <- function(f, where) {
  has <- function(e) {
    if (!is.call(e)) return(FALSE)
    if (identical(e[[1L]], as.name("I"))) return(FALSE)
    if (identical(e[[1L]], as.name("|")) || identical(e[[1L]], as.name("||"))) return(TRUE)
    any(vapply(as.list(e)[-1L], has, NA))
  }
  if (has(f))
    stop(sprintf(paste0("zelmoran: '|' in %s: the only random-effect term is (effects | id) in ",
                        "the mean formula, such as (1 | id) (a logical or goes inside I())"), where),
         call. = FALSE)
}

## The design matrix of one sub-model from the combined model frame, as fitted: the intercept
## first when there is one (`lead` = 1, the column the library is not given). The terms keep the
## data-dependent variables (predvars) of this model frame, so that new data get the same poly(),
## scale(), ns() bases.
.design <- function(formula, mf, data) {
  tt <- terms(formula, data = data)
  ## The predvars of the combined model frame, for this sub-model's variables.
  all_tt <- attr(mf, "terms")
  vars <- vapply(as.list(attr(tt, "variables"))[-1L], function(e) paste(deparse(e), collapse = " "), "")
  all_vars <- vapply(as.list(attr(all_tt, "variables"))[-1L],
                     function(e) paste(deparse(e), collapse = " "), "")
  pv <- as.list(attr(all_tt, "predvars"))[-1L]
  attr(tt, "predvars") <- as.call(c(quote(list), pv[match(vars, all_vars)]))
  mm <- model.matrix(tt, mf)
  storage.mode(mm) <- "double"
  intercept <- attr(tt, "intercept") == 1L
  if (intercept && colnames(mm)[1L] != "(Intercept)")
    stop("zelmoran: internal error: the intercept is not the design's first column", call. = FALSE)
  list(terms = tt, full = mm, lead = as.integer(intercept), intercept = intercept,
       contrasts = attr(mm, "contrasts"), xlevels = .getXlevels(tt, mf))
}

## The library's rank refusal ("mean model: column 3 is a linear combination of columns 1, 2",
## columns counted in the design as fitted) with the design's column names.
.rank_message <- function(msg, des) {
  m <- regmatches(msg, regexec(
    "^(mean|BS variance|WS variance|random effects) model: column ([0-9]+) (.*)$", msg))[[1L]]
  if (!length(m)) return(NULL)
  d <- des[[c(mean = "mean", `BS variance` = "bs", `WS variance` = "ws",
              `random effects` = "re")[[m[2L]]]]]
  cols <- colnames(d$full)
  name <- function(k) {
    k <- as.integer(k)
    if (k >= 1L && k <= length(cols)) sprintf("'%s'", cols[k]) else as.character(k)
  }
  rest <- m[4L]
  nums <- regmatches(rest, gregexpr("[0-9]+", rest))[[1L]]
  parts <- regmatches(rest, gregexpr("[0-9]+", rest), invert = TRUE)[[1L]]
  rest <- paste0(c(rbind(parts[-length(parts)], vapply(nums, name, "")), parts[length(parts)]),
                 collapse = "")
  sprintf("zelmoran: %s model: column %s %s", m[2L], name(m[3L]), rest)
}

## A library message that names an element of the data it was given, reworded to name the row of
## the data and the column of the design. rowname(i) is the data's name of the library's row i of n.
.data_message <- function(msg, rowname, n, des) {
  rank <- .rank_message(sub("^zelmoran: ", "", msg), des)
  if (!is.null(rank)) return(rank)
  m <- regmatches(msg, regexec("^zelmoran: ([xuwzy])\\[([0-9]+)\\].* is not finite$", msg))[[1L]]
  if (!length(m)) return(msg)
  e <- as.numeric(m[3L])
  if (m[2L] == "y") return(sprintf("zelmoran: the outcome is not finite in row '%s' of the data",
                                   rowname(e + 1)))
  d <- des[[c(x = "mean", u = "bs", w = "ws", z = "re")[[m[2L]]]]]
  cols <- setdiff(colnames(d$full), "(Intercept)")
  sprintf("zelmoran: column '%s' of the %s is not finite in row '%s' of the data",
          cols[e %/% n + 1], c(x = "mean model", u = "BS variance model",
                               w = "WS variance model", z = "random effects")[[m[2L]]],
          rowname(e %% n + 1))
}

## A setting as the library's integer: a single whole number within the 32-bit range (TRUE and
## FALSE are 1 and 0), refused otherwise in the program's words. Ranges are the library's to judge.
.whole <- function(v, name) {
  if (is.logical(v) && length(v) == 1L && !is.na(v)) return(as.integer(v))
  if (!is.numeric(v) || length(v) != 1L || is.na(v))
    stop(sprintf("zelmoran: '%s' must be a single whole number", name), call. = FALSE)
  txt <- format(v, digits = 15L, scientific = FALSE)
  if (!is.finite(v) || v != round(v))
    stop(sprintf("zelmoran: %s = %s is not a whole number", name, txt), call. = FALSE)
  if (abs(v) > .Machine$integer.max)
    stop(sprintf("zelmoran: %s = %s is out of range", name, txt), call. = FALSE)
  as.integer(v)
}

## The subject identifiers: `id` as a column name ("id"), an unquoted column name, ~id, or a
## vector with one value per row; or the grouping of (1 | id) in the mean formula. Returns the
## column's name (NULL for a vector) and the expression model.frame evaluates in the data.
.subject_column <- function(idexpr, group, data, env) {
  cols <- if (is.data.frame(data)) names(data) else character(0)
  column <- function(nm) {
    if (nm %in% cols || !is.data.frame(data)) return(list(name = nm, expr = as.name(nm)))
    near <- agrep(nm, cols, max.distance = 0.2, value = TRUE)
    stop(sprintf("zelmoran: 'id' column '%s' is not in 'data'%s", nm,
                 if (length(near)) sprintf(" (did you mean '%s'?)", near[1L]) else ""),
         call. = FALSE)
  }
  if (is.null(idexpr)) {
    if (is.null(group))
      stop("zelmoran: 'id' (the subject identifiers) is missing: give id = \"id\" or (1 | id) ",
           "in the formula", call. = FALSE)
    return(column(as.character(group)))
  }
  if (is.call(idexpr) && identical(idexpr[[1L]], as.name("~"))) {
    if (length(idexpr) != 2L || !is.name(idexpr[[2L]]))
      stop("zelmoran: 'id' as a formula names one column: id = ~ id", call. = FALSE)
    idexpr <- idexpr[[2L]]
  }
  if (is.character(idexpr) && length(idexpr) == 1L) return(column(idexpr))
  if (is.name(idexpr) && as.character(idexpr) %in% cols) return(column(as.character(idexpr)))
  v <- tryCatch(eval(idexpr, env), error = function(e) e)
  if (inherits(v, "error")) {
    if (is.name(idexpr))
      return(column(as.character(idexpr)))
    stop(sprintf("zelmoran: 'id' could not be evaluated: %s", conditionMessage(v)), call. = FALSE)
  }
  if (inherits(v, "formula")) return(.subject_column(v, group, data, env))
  if (is.character(v) && length(v) == 1L && (!is.data.frame(data) || nrow(data) != 1L))
    return(column(v))
  list(name = NULL, expr = v)
}

zelmoran <- function(formula, data, id, bs = ~1, ws = ~1, ncov = 1, nq = 11, adaptive = TRUE,
                     center = FALSE, conv = 1e-5, maxit = 200, subset, na.action, threads = 0,
                     verbose = FALSE, names = c("colon", "syntactic"), rotate = FALSE) {
  called <- proc.time()[["elapsed"]]
  cl <- match.call()
  names <- match.arg(names)
  if (!inherits(formula, "formula") || length(formula) != 3L)
    stop("zelmoran: 'formula' must be a two-sided formula such as y ~ x1 + x2", call. = FALSE)
  for (f in list(bs = bs, ws = ws))
    if (!inherits(f, "formula") || length(f) != 2L)
      stop("zelmoran: 'bs' and 'ws' must be one-sided formulas such as ~ 1 or ~ x1", call. = FALSE)
  .refuse_bars(bs, "'bs'")
  .refuse_bars(ws, "'ws'")
  random <- .parse_random(formula)
  effects <- .check_random(random)
  given <- formula
  formula <- random$fixed
  if (missing(data)) data <- environment(formula)
  subj <- .subject_column(if (missing(id)) NULL else substitute(id), random$group, data,
                          parent.frame())
  if (!is.null(random$group) && !is.null(subj$name) && subj$name != as.character(random$group))
    stop(sprintf("zelmoran: 'id' ('%s') and the grouping of (1 | %s) differ", subj$name,
                 as.character(random$group)), call. = FALSE)
  s <- list(nq = nq, adaptive = adaptive, maxit = maxit, ncov = ncov, threads = threads,
            center = center, rotate = rotate)
  s <- lapply(stats::setNames(base::names(s), base::names(s)), function(k) .whole(s[[k]], k))
  if (!is.numeric(conv) || length(conv) != 1L || is.na(conv))
    stop("zelmoran: 'conv' must be a single number", call. = FALSE)

  ## One model frame over the variables of the three sub-models and the identifiers, so that
  ## subset and na.action act on all of them together.
  all_f <- formula
  all_f[[3L]] <- call("+", call("+", call("+", formula[[3L]], bs[[2L]]), ws[[2L]]),
                      effects$effects[[2L]])
  environment(all_f) <- environment(formula)
  mfc <- match.call(expand.dots = FALSE)
  mfc <- mfc[c(1L, match(c("data", "subset", "na.action"), base::names(mfc), 0L))]
  mfc$formula <- all_f
  mfc$drop.unused.levels <- TRUE
  mfc$id <- subj$expr
  quick <- .quick_na(if (missing(na.action)) NULL else na.action, data)
  if (!is.null(quick)) mfc$na.action <- quick
  mfc[[1L]] <- quote(stats::model.frame)
  mf <- eval(mfc, parent.frame())
  if (nrow(mf) == 0L) stop("zelmoran: no complete observations to fit", call. = FALSE)
  idv <- mf[["(id)"]]
  if (is.factor(idv)) idv <- droplevels(idv)

  y <- model.response(mf)
  yname <- paste(deparse(formula[[2L]]), collapse = " ")
  if (is.factor(y) || is.character(y) || is.logical(y) || !is.numeric(y))
    stop(sprintf("zelmoran: the outcome '%s' is %s, not numeric; the model is for a continuous outcome",
                 yname, if (is.factor(y)) "a factor" else if (is.character(y)) "text"
                 else if (is.logical(y)) "logical" else paste("of class", class(y)[1L])),
         call. = FALSE)
  if (NCOL(y) != 1L)
    stop(sprintf("zelmoran: the outcome '%s' has %d columns; it must be one numeric vector",
                 yname, NCOL(y)), call. = FALSE)
  ## The outcome as a plain double vector; its names (the row names) would be copied with it.
  if (!is.null(attributes(y))) attributes(y) <- NULL
  if (!is.double(y)) y <- as.double(y)
  dat <- if (is.data.frame(data)) data else NULL
  des <- list(mean = .design(formula, mf, dat), bs = .design(bs, mf, dat),
              ws = .design(ws, mf, dat), re = .design(effects$effects, mf, dat))
  q <- ncol(des$re$full)
  if (q > .max_effects)
    stop(sprintf(paste0("zelmoran: %s gives %d random location effects (%s); at most %d are ",
                        "supported"), effects$text, q, paste(colnames(des$re$full), collapse = ", "),
                 .max_effects), call. = FALSE)

  ## The library takes a subject's observations as consecutive rows: subjects numbered in order of
  ## first appearance, and when their rows are not consecutive the order that makes them so (rows
  ## within a subject as they come), applied as the arrays are handed over.
  uid <- unique(idv)
  key <- match(idv, uid)
  ord <- if (is.unsorted(key)) order(key, method = "radix") else NULL
  rowname <- function(i) rownames(mf)[if (is.null(ord)) i else ord[i]]
  settings <- c(s$nq, s$adaptive, s$maxit, s$ncov, s$center, des$mean$intercept,
                des$bs$intercept, des$ws$intercept, s$threads, 3L, des$re$intercept, s$rotate)
  ## The labels of the columns the library reads (the intercepts are its own).
  labels <- unlist(lapply(des, function(d) {
    cn <- colnames(d$full)
    if (d$lead) cn[-1L] else cn
  }), use.names = FALSE)
  started <- proc.time()[["elapsed"]]
  res <- tryCatch(
    .Call(zm_fit_r, y, key, des$mean$full, des$bs$full, des$ws$full, des$re$full,
          vapply(des, `[[`, 0L, "lead"), ord, as.integer(settings), as.double(conv),
          isTRUE(verbose), labels),
    error = function(e) stop(.data_message(conditionMessage(e), rowname, length(y), des),
                             call. = FALSE))
  library_time <- proc.time()[["elapsed"]] - started
  for (w in strsplit(res$warning_text, "\n", fixed = TRUE)[[1L]])
    if (nzchar(w)) warning(paste("zelmoran:", w), call. = FALSE)

  ## The designs kept in the fit are those the library fitted (standardized with center = 1).
  scaling <- lapply(des, function(d) .scaling(d$full, s$center == 1L))

  n <- length(y)
  ncov <- s$ncov
  cols <- lapply(des, function(d) colnames(d$full))
  models <- vector("list", 3L)
  for (k in 1:3) {
    m <- res$models[[k]]
    if (m$status == -1L) next
    lay <- .layout(m$sizes)
    full <- m$names
    part <- rep(c("mean", "bs", "revar", "recor", "ws", "scale"),
                c(lay$p, lay$r, lay$q - 1L, lay$ncorr, lay$s, lay$ns))
    ## The term: the design's column for a coefficient, the rest of the name otherwise.
    term <- sub("^[^:]*:", "", full)
    at <- part %in% c("mean", "bs", "ws")
    term[at] <- c(cols$mean, cols$bs, cols$ws[seq_len(lay$s)])
    if (names == "syntactic") full <- make.names(sub(":", ".", full, fixed = TRUE), unique = TRUE)
    est <- setNames(m$estimates, full)
    V <- m$vcov
    dimnames(V) <- list(full, full)
    models[[k]] <- structure(list(
      model = k, status = m$status, status_text = m$status_text, converged = m$status == 0L,
      note = .note_rows(m$note, rowname, n, uid), passes = m$passes, loglik = m$loglik,
      deviance = m$deviance, ridge = m$ridge, maxder = m$maxder, npar = length(est),
      coefficients = est, layout = lay,
      se = setNames(m$se, full), vcov = V, block = setNames(.block_of[part], full),
      part = setNames(part, full), term = setNames(term, full), eb_mean = m$eb_mean,
      eb_var = m$eb_var, re_sd = m$re_sd, re_cor = m$re_cor, re_cor_se = m$re_cor_se,
      fitted = m$fitted, ws_var = m$ws_var,
      quadcheck = c(nq = m$nqcheck, deviance_change = m$devcheck),
      residuals = m$resid), class = "zelmoran_model")
    if (m$status != 0L)
      warning(.status_warning(models[[k]]), call. = FALSE)
  }
  base::names(models) <- c("1", "2", "3")

  idname <- subj$name
  subjects <- data.frame(id = uid, nobs = tabulate(key, nbins = length(uid)),
                         stringsAsFactors = FALSE)
  structure(list(
    call = cl, formula = formula, given = given, random = random$terms, bs = bs, ws = ws,
    effects = effects$effects, re_names = .effect_names(cols$re),
    terms = lapply(des, `[[`, "terms"), model = mf,
    na.action = attr(mf, "na.action"), idname = idname,
    xlevels = lapply(des, `[[`, "xlevels"), contrasts = lapply(des, `[[`, "contrasts"),
    scaling = scaling,
    y = setNames(y, rownames(mf)), X = .standardize(des$mean$full, scaling$mean),
    U = .standardize(des$bs$full, scaling$bs), W = .standardize(des$ws$full, scaling$ws),
    Z = des$re$full, raw = lapply(des, `[[`, "full"), leads = vapply(des, `[[`, 0L, "lead"),
    handle = res$handle, library_settings = list(ints = as.integer(settings), conv = conv),
    id = idv, subject = key, subjects = subjects, nobs = n, nsubj = nrow(subjects),
    threads_used = res$threads,
    timing = c(total = proc.time()[["elapsed"]] - called, library = library_time),
    settings = list(ncov = ncov, nq = s$nq, adaptive = s$adaptive == 1L,
                    center = s$center == 1L, conv = conv, maxit = s$maxit, threads = s$threads,
                    names = names, rotate = s$rotate == 1L, re_intercept = des$re$intercept),
    models = models), class = "zelmoran")
}

## The warning of a model that did not converge plainly: the library's note (the model, its
## status and what to try), or the status when there is no note.
.status_warning <- function(m) {
  if (nzchar(m$note)) paste("zelmoran:", m$note)
  else sprintf("zelmoran: model %d: %s", m$model, m$status_text)
}

## A library note names observations and subjects by their place in the rows it was given (sorted
## by subject): "observation 7 (subject 2)" becomes the row of the data and the subject's id.
## rowname(i) is the data's name of the library's row i of n.
.note_rows <- function(note, rowname, n, ids) {
  m <- regmatches(note, regexec("observation ([0-9]+) \\(subject ([0-9]+)\\)", note))[[1L]]
  if (!length(m)) return(note)
  i <- as.integer(m[2L]); k <- as.integer(m[3L])
  if (is.na(i) || i > n || is.na(k) || k > length(ids)) return(note)
  sub(m[1L], sprintf("row '%s' of the data (subject '%s')", rowname(i), as.character(ids[k])),
      note, fixed = TRUE)
}

## With center = 1 the library fits the standardized covariates: every column with a positive SD
## (divisor n - 1) becomes (value - mean) / sd; the others keep mean 0 and SD 1.
.scaling <- function(mm, center) {
  if (center) {
    m <- colMeans(mm)
    sd <- sqrt(colSums((mm - rep(m, each = nrow(mm)))^2) / (nrow(mm) - 1))
    on <- is.finite(sd) & sd > 0
  } else {
    m <- sd <- NULL
    on <- setNames(logical(ncol(mm)), colnames(mm))
  }
  list(mean = ifelse(on, m, 0), sd = ifelse(on, sd, 1))
}

## The design as the library fitted it: (value - mean) / sd by column; the matrix itself when no
## column is standardized (x - 0 and x / 1 are x).
.standardize <- function(mm, sc) {
  if (all(sc$mean == 0 & sc$sd == 1)) return(mm)
  (mm - rep(sc$mean, each = nrow(mm))) / rep(sc$sd, each = nrow(mm))
}

## The model frame's na.action when it is na.omit, na.exclude or na.fail (given, or the default of
## model.frame: the data's own, then the option): the same action, run only when some variable has
## a missing value. (These actions copy the whole frame even when nothing is missing.) NULL for any
## other action, which model.frame then runs as given.
.quick_na <- function(action, data) {
  if (is.null(action)) {
    naa <- attr(data, "na.action")
    action <- if (!is.null(naa) && mode(naa) != "numeric") naa else getOption("na.action")
  }
  if (is.character(action) && length(action) == 1L &&
      action %in% c("na.omit", "na.exclude", "na.fail"))
    action <- get(action, envir = asNamespace("stats"), mode = "function")
  known <- list(stats::na.omit, stats::na.exclude, stats::na.fail)
  if (!is.function(action) || !any(vapply(known, identical, NA, action))) return(NULL)
  function(object, ...) {
    for (v in object) if (is.atomic(v) && anyNA(v)) return(action(object, ...))
    object
  }
}

## The library's version string.
zelmoran_version <- function() .Call(zm_version_r)

## Runs the console program on the data of a fit: writes the definition file and the data file in a
## fresh folder, runs the program there and reads back, per model, the estimates, standard
## errors, EB estimates and residuals of its result files and the criteria of its report.
program_path <- function() {
  bin <- Sys.getenv("ZELMORAN_BIN", "")
  if (!nzchar(bin)) skip("ZELMORAN_BIN (the console program) is not set")
  if (!file.exists(bin)) stop("ZELMORAN_BIN names no file: ", bin)
  normalizePath(bin)
}

fixed_fields <- function(line, w) {
  starts <- seq(1L, nchar(line), by = w)
  as.numeric(substring(line, starts, starts + w - 1L))
}

run_program <- function(fit, ncov, nq, aquad) {
  bin <- program_path()
  lib_cols <- function(m) m[, colnames(m) != "(Intercept)", drop = FALSE]
  X <- lib_cols(model.matrix(fit, "mean")); U <- lib_cols(model.matrix(fit, "bs"))
  W <- lib_cols(model.matrix(fit, "ws"))
  nint <- function(part) if (attr(terms(fit, part), "intercept") == 1L) 0L else 1L
  p <- ncol(X); r <- ncol(U); s <- ncol(W)
  cols <- cbind(as.integer(factor(fit$id, levels = unique(fit$id))), fit$y, X, U, W)
  dir <- tempfile("zelmoran-run-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(apply(cols, 1L, function(v) paste(sprintf("%.17g", v), collapse = " ")),
             file.path(dir, "run.dat"))
  labs <- function(m) {
    if (!ncol(m)) return(character(0))
    l <- sprintf("%-8.8s", gsub("[^A-Za-z0-9]", "", colnames(m)))
    vapply(split(l, ceiling(seq_along(l) / 10)), paste, "", collapse = "")
  }
  pos <- 2L + seq_len(p + r + s)
  def <- c("R package test", "formula interface against the program", "run.dat", "run.out",
           "run.dfe",
           paste(2L + p + r + s, p, r, s, nint("mean"), nint("bs"), nint("ws"), "1e-05", nq,
                 as.integer(aquad), 200L, 0L, 0L, ncov),
           "1 2",
           if (p) paste(pos[seq_len(p)], collapse = " "),
           if (r) paste(pos[p + seq_len(r)], collapse = " "),
           if (s) paste(pos[p + r + seq_len(s)], collapse = " "),
           "y", labs(X), labs(U), labs(W))
  writeLines(def, file.path(dir, "zelmoran.def"))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE, after = FALSE)
  status <- system2(bin, character(0), stdout = "console.txt", stderr = "console.txt")
  ## Exit status 3: the run finished, some model did not converge.
  if (!(status %in% c(0L, 3L)) || !file.exists("ZELMORAN.EST"))
    stop("program failed (status ", status, "): ", paste(readLines("console.txt"), collapse = "\n"))

  P <- p + 1L - nint("mean"); R <- r + 1L - nint("bs"); S <- s + 1L - nint("ws")
  models <- if (S >= 2L) 1:3 else c(1L, 3L)
  K <- fit$nsubj; n <- fit$nobs
  est <- readLines("ZELMORAN.EST"); at <- 0L
  take <- function(k) {
    v <- numeric(0)
    while (length(v) < k) {
      at <<- at + 1L
      v <- c(v, fixed_fields(est[at], 15L))
    }
    v
  }
  re2 <- readLines("ZELMORAN.RE2"); re1 <- readLines("ZELMORAN.RE1")
  out <- list(); a2 <- 0L; a1 <- 0L
  for (k in models) {
    sk <- if (k == 1L) 1L else S
    ns <- if (k == 3L) ncov + 1L else 0L
    at <- at + 1L
    o <- list(deviance = as.numeric(substr(est[at], 1L, 15L)))
    o$estimates <- c(take(P), take(R), take(sk), if (ns) take(ns))
    o$se <- take(P + R + sk + ns)
    a2 <- a2 + 1L
    if (k == 3L) {
      l1 <- re2[a2 + 2L * seq_len(K) - 1L]; l2 <- re2[a2 + 2L * seq_len(K)]
      o$eb_mean <- cbind(as.numeric(substr(l1, 25L, 39L)), as.numeric(substr(l1, 40L, 54L)))
      o$eb_var <- cbind(as.numeric(substr(l2, 25L, 39L)), as.numeric(substr(l2, 40L, 54L)),
                        as.numeric(substr(l2, 55L, 69L)))
      a2 <- a2 + 2L * K
    } else {
      l1 <- re2[a2 + seq_len(K)]
      o$eb_mean <- cbind(as.numeric(substr(l1, 25L, 39L)))
      o$eb_var <- cbind(as.numeric(substr(l1, 40L, 54L)))
      a2 <- a2 + K
    }
    o$residuals <- as.numeric(re1[a1 + 1L + seq_len(n)])
    a1 <- a1 + 1L + n
    out[[k]] <- o
  }
  crit <- grep("^ (Log Likelihood|Akaike's Information|Schwarz's Bayesian)", readLines("run.out"),
               value = TRUE)
  crit <- matrix(as.numeric(sub(".*= *", "", crit)), nrow = 6L)
  for (i in seq_along(models)) out[[models[i]]]$criteria <- crit[, i]
  out
}

// Property checks behind the fuzz targets and their regression driver. Each check feeds one input
// through the code under test and returns "" when every property held, otherwise one line naming
// the property that broke. A check never aborts: the fuzz target turns a non-empty result into a
// crash report, the regression driver into a test failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zelmoran {

using fuzzinput = std::span<const std::uint8_t>;

// The input is a definition file. readdef either refuses it with one line naming the file, or
// yields a record whose groups are sized by its counts; checkdef either refuses it the same way or
// accepts only settings a run can use; the echo file read back yields the same record.
std::string fuzzdefinition(fuzzinput in);

// The input is a line of settings (nvar p r s pnint rnint snint miss id2ind yind, the p + r + s
// positions, and with miss = 1 ymiss and the p + r + s codes), then the text of a data file.
// readat either refuses it with one line naming the file, leaving its result as it was, or
// returns model data whose cluster index covers the kept records: counts of at least 1 summing to
// nobs, maxk their largest, adjacent clusters with different identifiers (every record its own
// cluster without a BS variance model), arrays at their exact sizes, intercept columns of ones, no
// kept value that is not finite or that holds its missing-value code, and, where the identifier
// is also read as a value, every row's value truncating to its cluster's identifier.
std::string fuzzdatafile(fuzzinput in);

// The input's bytes choose a small zelmoranr call (sizes, identifiers, settings, values and null
// pointers, consistent or not). A call that breaks the documented contract leaves every output
// and p, r, s as passed; any other call sets p, r, s and every output of the models it fits and
// leaves those of a model it skips. The host's inputs are never changed and no array is written
// past its end.
std::string fuzzzelmoranr(fuzzinput in);

// The input's bytes choose a small zm_fit call (sizes, identifiers, settings valid or not, null
// pointers, a message buffer of any size, a progress callback that may stop the fit). A refused
// call returns ZM_EINVAL with *results NULL and a message; an accepted one returns results that
// match the data and the settings (the models fitted, their sizes, the subjects as runs of ids,
// a symmetric covariance matrix, standard errors its roots or NaN with a status that says why) and frees cleanly; the message never runs past its size, the
// data are never changed, and one call in eight is repeated with another thread count and must
// give the same fit bit for bit.
std::string fuzzzmfit(fuzzinput in);

// The input's bytes choose a zm_fit call as for fuzzzmfit, then a zm_loglik call on its data and
// settings: a model (1..3 or not), npar (the model's or not), parameters (finite, huge, not
// finite, or NULL), a range of subjects (in range, past the end, negative, empty) and which outputs
// are passed. A refused call returns ZM_EINVAL and leaves every output as it was; an accepted one
// writes every output passed, zeros for no subjects, and the whole range and two parts of it each
// equal the sum of their subjects' passes (to 1e-12 of the terms' size where they are finite, not
// finite where one is not), the same with and without other outputs and for another thread count
// (one call in eight). No output is written past its end, the message never runs past its size,
// the data and parameters are never changed.
std::string fuzzzmloglik(fuzzinput in);

// The folder this process writes its scratch files in (created on first use, removed at exit).
const std::string& fuzzdir();

}  // namespace zelmoran

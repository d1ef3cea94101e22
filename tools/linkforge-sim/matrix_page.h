// The matrix page: one self-contained HTML file (inline SVG and CSS) with the
// outcomes per axis value, the virtual time per phase as box plots and the
// failures clustered by cause with their reproducing commands. It is drawn
// from the matrix's tally, the running counts its summary is made of, so a
// run and a merge of its shards write the same page, and its size grows with
// the axis values and causes, not with the scenarios.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "tools/linkforge-sim/matrix.h"

namespace sim {

// The whole page; `summary` is the text summary, shown as it is at the end.
std::string MatrixPageHtml(const MatrixInfo& info, const MatrixTally& tally, const std::string& summary);

// Exact quantile of a histogram of values (value -> count), interpolated
// between neighbours as the median of an even count is; 0 when empty.
double HistogramQuantile(const std::map<double, size_t>& histogram, double q);

}  // namespace sim

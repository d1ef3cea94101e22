// Times in the tools' JSON: microseconds to the nanosecond, so that a value
// prints as the decimal it is (89.1, never 89.10000000000218). A difference
// of two times is taken in nanoseconds first, then converted.
#pragma once

#include <cmath>
#include <cstdint>

namespace sim {

// The nearest double to ns / 1000 prints as that decimal.
inline double UsOfNs(uint64_t ns) { return (double)ns / 1000.0; }
inline double UsBetween(uint64_t start_ns, uint64_t end_ns) { return UsOfNs(end_ns - start_ns); }
// A measured time (the host clock) rounded to the nanosecond.
inline double RoundedUs(double us) { return std::round(us * 1000.0) / 1000.0; }

}  // namespace sim

// Numbers written the way the system's text formats expect them: a double as its shortest
// round-trip form in Python's repr layout (20.0, 0.1, 1e-05, 1e+20).
#pragma once
#include <string>

namespace ondrel::util {

// repr() of a finite double: fixed notation while the decimal exponent lies in [-4, 16),
// otherwise d[.ddd]e+XX with at least two exponent digits; a whole number in fixed notation
// gets ".0". Not for inf or NaN (callers spell those in their own format).
std::string float_repr(double value);

}  // namespace ondrel::util

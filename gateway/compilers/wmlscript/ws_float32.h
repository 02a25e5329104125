// Conversion of a double to the IEEE 754 single-precision bit pattern of the
// byte-code format, by exact halving and doubling (a rest of exactly one half
// is dropped, never rounded to even). Pure function; no state.
#pragma once

// Writes the four bytes (most significant first) -> 0, or 2 / 3 when a
// positive / negative value is too large (infinity with the sign is written).
int ws_float32_encode(double value, unsigned char out[4]);

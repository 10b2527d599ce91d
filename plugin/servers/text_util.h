// Small text and clock helpers of the request handlers.
#pragma once

#include <cstddef>
#include <cstdint>

// Microseconds of the performance counter, or of the tick count where there is no
// counter; callers use the low 32 bits.
uint64_t microClock();

// Makes a zero-terminated text fit for HTML, XML and file names, in place: the
// characters a file name may not hold become spaces, '&' becomes '*', trailing blanks
// are cut. Returns where the cleaned text begins (after leading blanks). At most
// `capacity` characters are looked at, so a field that fills its array with no zero
// byte stays inside it; the cleaned text then ends at the array's end.
char* cleanText(char* text, size_t capacity = SIZE_MAX);

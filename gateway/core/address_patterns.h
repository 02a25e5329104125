// IPv4 address patterns: four dotted parts, each a number 0 to 255 or "*" (any
// value); missing parts are 0 ("10.*" is 10.x.0.0). Lists are NUL-separated
// patterns ending with an empty entry, as the settings reader builds them.
// Pure functions; any thread.
#pragma once
#include <cstdint>

// Parses text into parts (-1 for "*"). 1 when valid; 0 with every part set to
// -2, which no pattern part equals.
int ParseAddressPattern(const char* text, int32_t parts[4]);

// 1 when pattern and address both parse and each pattern part is -1 or equals
// the address's part.
int MatchAddressPattern(const char* pattern, const char* address);

// 1 when the list is empty (null or its first entry empty) or any of its
// patterns matches address; else 0.
int MatchAddressPatternList(const char* list, const char* address);

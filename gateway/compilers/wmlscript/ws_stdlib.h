// The WMLScript standard-library table: 19 libraries with their ids and the
// names, indexes and argument counts of their 135 functions. A constant
// table; safe from any thread.
#pragma once
#include <cstdint>

// Looks the library up by name (first match), then the function in it ->
// 1 when the function was found. The flags tell which of the two was found;
// a library that is not in the table leaves both 0.
int ws_stdlib_lookup(const char* library, const char* function, uint16_t* library_id,
                     uint8_t* function_index, uint8_t* num_arguments, int* library_found,
                     int* function_found);

// Names of the function with that library id and index field -> 1, or 0 with
// both names null.
int ws_stdlib_names(uint16_t library_id, uint8_t function_index, const char** library_name,
                    const char** function_name);

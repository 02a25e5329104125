// Build profile of the gateway libraries. The 32-bit and 64-bit programs
// behave differently in a few defaults and limits; both are x86_64 builds and
// the difference is this compile-time profile (KAVRIX_PROFILE).
#pragma once

#ifndef KAVRIX_PROFILE
#define KAVRIX_PROFILE 32
#endif

enum class Profile { P32, P64 };

inline constexpr Profile kProfile = (KAVRIX_PROFILE == 64) ? Profile::P64 : Profile::P32;

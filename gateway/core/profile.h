// Build profile of the gateway programs. The 32-bit and 64-bit programs
// behave differently in a few defaults and limits; both are x86_64 and the
// difference is a profile value fixed per program: every program links
// exactly one profile object (variants/profile_p32.cpp or profile_p64.cpp),
// which defines kProfile. The subsystems compile once and read kProfile at run
// time; a program without a profile object fails to link, one with two fails
// with a duplicate symbol.
#pragma once

enum class Profile { P32, P64 };

// Constant-initialised in the profile object, so it holds its value before any
// dynamic initialisation reads it (the worker-queue limits of thread_queue.h).
extern const Profile kProfile;

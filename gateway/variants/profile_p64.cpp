// The 64-bit profile of a gateway program (see profile.h): linked into each
// program of this profile, and nowhere else.
#include "gateway/core/profile.h"

extern const Profile kProfile = Profile::P64;

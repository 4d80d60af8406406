// The single-instance test of the desktop instance.
#pragma once

namespace morvek::platform {

// True when no other desktop instance of this user was running when this one
// started. Every instance, primary or not, keeps a mark for the rest of its
// life that later instances see, so an instance started while only a
// non-primary one runs is not primary either. When the test itself cannot be
// made, the failure is logged ("mutex:") and the instance counts as primary.
bool acquirePrimary();

}  // namespace morvek::platform

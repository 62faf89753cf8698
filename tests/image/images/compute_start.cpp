// Kept in its own file so the constructor in constructor_user.cpp cannot be
// folded away at compile time.
#include "efi/types.h"

UINT64 ComputeStart(void) { return 7; }

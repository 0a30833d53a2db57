// Allocation failures on demand, for the program that tests background reception when memory
// runs out. The program's allocation functions are replaced (background_alloc_hook.cpp): all
// of them go to malloc and free, which the sanitizer builds still watch, and a chosen
// non-throwing allocation returns null.
#pragma once

#include <cstddef>

namespace bgtest {

// The next non-throwing allocation of exactly `size` bytes fails, once, after `skip` such
// allocations were let through. `otherThreadOnly`: only an allocation on a thread other than
// the caller's.
void ArmFailure(std::size_t size, bool otherThreadOnly, int skip = 0);
void Disarm();
// Allocations failed since the last ArmFailure.
int FailedAllocations();

}  // namespace bgtest

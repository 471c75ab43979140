// Counts the process's large allocations: linking big_allocations.cpp into
// a test program replaces operator new and delete, and while counting is
// on, every allocation of at least `from` bytes is counted (a buffer per
// frame shows as one count per frame).
#pragma once

#include <cstddef>

namespace zorv::test {

void StartCountingAllocations(size_t from);
// Stops counting; the allocations of at least `from` bytes since the start.
int StopCountingAllocations();

}  // namespace zorv::test

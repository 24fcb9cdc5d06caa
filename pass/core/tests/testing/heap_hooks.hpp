// The vault core's tests and benchmarks count the heap with the shared counter
// (include from exactly one source file of a binary); these are its names here.
#pragma once

#include "zu/testing/heap_counter.hpp"

namespace zu::testing_heap {

using zu::testing::live_bytes;
using zu::testing::PeakMeter;
using zu::testing::ScopedFreeObserver;
using FreeObserver = zu::testing::heap_detail::FreeObserver;

}  // namespace zu::testing_heap

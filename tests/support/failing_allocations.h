// Test support: the program's operator new made to fail on request, as when memory runs
// out. A test program that uses it links tests/support/failing_allocations.cpp, which
// replaces every form of operator new and delete with malloc and free.
// Thread safety: for single-threaded test bodies (one program-wide switch).
#pragma once

namespace test_support {

// While set, the throwing forms of operator new fail. The nothrow forms, which the
// strings' own buffers use, keep working, so that a failure can show only as an
// exception from the standard library's containers and strings.
extern bool failThrowingAllocations;

// Runs `work` with the throwing allocations failing and returns its result. They work
// again afterwards even when `work` throws, so that the failure can be reported.
template <typename Work>
auto withoutMemory(Work work) {
    struct Restore {
        ~Restore() { failThrowingAllocations = false; }
    } restore;
    failThrowingAllocations = true;
    return work();
}

}  // namespace test_support

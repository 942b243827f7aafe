// Test helper: replaces the global operator new and delete of the test
// program that includes it (once, in its only source file) so that a test
// can count the heap allocations made by a call.
#ifndef TESTS_ALLOCATION_COUNTER_H
#define TESTS_ALLOCATION_COUNTER_H

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<long>& allocation_count()
{
    static std::atomic<long> count{0};
    return count;
}

// (The replacements pair malloc with free; GCC does not see that.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    allocation_count().fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

#endif // TESTS_ALLOCATION_COUNTER_H

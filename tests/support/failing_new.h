// SPDX-License-Identifier: Apache-2.0
// Test helper: replaces the global allocation functions (plain, array,
// nothrow and aligned forms) so that a test can count the heap allocations
// of a call and make allocations fail on demand. Include it in exactly one
// file of a test program; every allocation of that program then goes
// through malloc/posix_memalign and free. Safe from any thread.
//
//     const long before = allocation_count();
//     ...
//     EXPECT_EQ(0, allocation_count() - before);
//
// counts the allocations made meanwhile, by every thread;
//
//     bool threw = fails_with_budget(n, [&] { im.resize(4, 5); });
//
// lets the first n allocations of the call succeed and throws
// std::bad_alloc from every further one; complete_with_growing_budget tries
// every such failure point in turn.
#ifndef TESTS_FAILING_NEW_H
#define TESTS_FAILING_NEW_H

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_new {

// Allocations still allowed before every further one fails; negative: no
// limit.
inline std::atomic<long> budget{-1};

// Every allocation attempt so far, failed ones included.
inline std::atomic<long> calls{0};

// Takes one allocation from the budget; false when it is spent.
inline bool take_from_budget()
{
    long left = budget.load(std::memory_order_relaxed);
    while (left > 0 && !budget.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
        ;
    return left != 0;
}

// alignment: 0 for the forms without one.
inline void* allocate(std::size_t n, std::size_t alignment)
{
    calls.fetch_add(1, std::memory_order_relaxed);
    if (!take_from_budget())
        throw std::bad_alloc();
    if (n == 0)
        n = 1;
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t))
        p = std::malloc(n);
    else if (posix_memalign(&p, alignment, n) != 0)
        p = nullptr;
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

inline void* allocate_nothrow(std::size_t n, std::size_t alignment) noexcept
{
    try {
        return allocate(n, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace failing_new

// (The replacements pair malloc with free; GCC does not see that.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return failing_new::allocate(n, 0); }
void* operator new[](std::size_t n) { return failing_new::allocate(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return failing_new::allocate_nothrow(n, 0);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return failing_new::allocate_nothrow(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a)
{
    return failing_new::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return failing_new::allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return failing_new::allocate_nothrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return failing_new::allocate_nothrow(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// Allocation attempts so far, by every thread.
inline long allocation_count() { return failing_new::calls.load(std::memory_order_relaxed); }

// Runs f with only n allocations allowed; true when it threw std::bad_alloc.
template <class F>
bool fails_with_budget(long n, F f)
{
    struct Limit {
        explicit Limit(long n) { failing_new::budget.store(n); }
        ~Limit() { failing_new::budget.store(-1); }
    } limit(n);
    try {
        f();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

// Runs op with 0, 1, 2, ... allocations allowed until it completes, calling
// after_failure(budget) after every attempt that threw std::bad_alloc; stops
// early when after_failure returns false, and after max_budget attempts.
// Returns the budget with which op completed, or -1.
template <class Op, class AfterFailure>
long complete_with_growing_budget(Op op, AfterFailure after_failure, long max_budget = 100)
{
    for (long budget = 0; budget < max_budget; ++budget) {
        if (!fails_with_budget(budget, op))
            return budget;
        if (!after_failure(budget))
            return -1;
    }
    return -1;
}

#endif // TESTS_FAILING_NEW_H

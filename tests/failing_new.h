// Test helper: replaces the global allocation functions so that a test can
// make allocations fail on demand. Include it in exactly one file of a test
// program; every allocation of that program then goes through malloc/free.
//
//     bool threw = fails_with_budget(n, [&] { im.resize(4, 5); });
//
// lets the first n allocations of the call succeed and throws
// std::bad_alloc from the next one; complete_with_growing_budget tries every
// such failure point in turn. Not for threaded code.
#ifndef TESTS_FAILING_NEW_H
#define TESTS_FAILING_NEW_H

#include <cstdlib>
#include <new>

namespace failing_new {

// Allocations still allowed before every further one fails; negative: no
// limit.
inline long budget = -1;

inline void* allocate(std::size_t n)
{
    if (budget == 0)
        throw std::bad_alloc();
    if (budget > 0)
        --budget;
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

} // namespace failing_new

void* operator new(std::size_t n) { return failing_new::allocate(n); }
void* operator new[](std::size_t n) { return failing_new::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    try {
        return failing_new::allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Runs f with only n allocations allowed; true when it threw std::bad_alloc.
template <class F>
bool fails_with_budget(long n, F f)
{
    struct Limit {
        explicit Limit(long n) { failing_new::budget = n; }
        ~Limit() { failing_new::budget = -1; }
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

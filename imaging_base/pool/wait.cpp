// SPDX-License-Identifier: Apache-2.0
// The futex system calls behind wait.h.
#include "pool/wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace echo_processing {
namespace thread_pool_detail {

namespace {

std::uint32_t* address_of(std::atomic<std::uint32_t>& word) noexcept
{
    // The static_assert in wait.h guarantees that the atomic is a plain 32-bit word, so its
    // address can serve as the futex word.
    return reinterpret_cast<std::uint32_t*>(&word);
}

} // namespace

void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept
{
    // The kernel sleeps only if the word still equals expected, with no timeout. The result is
    // ignored because callers test their condition again.
    syscall(SYS_futex, address_of(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void wake_one(std::atomic<std::uint32_t>& word) noexcept
{
    // Wakes at most one sleeper.
    syscall(SYS_futex, address_of(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void sleep_on_bit(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                  std::uint32_t bit) noexcept
{
    // The thread sleeps with its own bit as its wake mask.
    syscall(SYS_futex, address_of(word), FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr,
            bit);
}

void wake_bits(std::atomic<std::uint32_t>& word, std::uint32_t bits) noexcept
{
    // INT_MAX wakes every sleeper on the word whose mask shares a bit with bits.
    syscall(SYS_futex, address_of(word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr,
            bits);
}

} // namespace thread_pool_detail
} // namespace echo_processing

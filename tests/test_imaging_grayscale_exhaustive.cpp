// SPDX-License-Identifier: Apache-2.0
// Exhaustive checks of the gray-level kernels, over every float:
// - expf and logf of this platform are monotone over every argument the
//   curves can give them, which is what makes the threshold table exact;
// - for each curve at 8 bits with the facade's default bounds (0 and 2048),
//   every kernel the dispatch can choose gives the formula's output for every
//   one of the 2^32 bit patterns (NaNs, infinities and denormals included).
// The work is spread over the processors this program may run on.
//
// ECHO_EXHAUSTIVE_STRIDE=n (default 1) takes only every n-th float, by bits:
// with a prime n the samples fall on every kind of bit pattern, for a quick
// run of the same checks (monotonicity then between each sample and the
// float just below it).
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GrayScale.h"
#include "support/grayscale_test_support.h"
#include "support/kernel_test_support.h"
#include "kernels/cpu_dispatch.h"
#include "kernels/gray_kernels.h"

using namespace echo_processing;

namespace {

using gray_kernels::from_order_key;
using gray_kernels::order_key;

constexpr uint64_t block_size = 1u << 20;

// The sampling stride from ECHO_EXHAUSTIVE_STRIDE: 1 when unset, 0 when it
// is not a positive integer.
uint64_t sampling_stride()
{
    const char* text = std::getenv("ECHO_EXHAUSTIVE_STRIDE");
    if (text == nullptr || *text == '\0')
        return 1;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    return *end == '\0' && text[0] != '-' ? n : 0;
}

// The stride in force, said when it samples.
uint64_t announced_stride()
{
    const uint64_t stride = sampling_stride();
    if (stride > 1)
        std::printf("ECHO_EXHAUSTIVE_STRIDE=%llu: one float in %llu only\n",
                    static_cast<unsigned long long>(stride),
                    static_cast<unsigned long long>(stride));
    return stride;
}

int processor_count()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(first, end, thread) over [first, end) in blocks of at most
// block_size, on `threads` threads numbered from 0.
void in_parallel(uint64_t first, uint64_t end, int threads,
                 const std::function<void(uint64_t, uint64_t, int)>& work)
{
    std::atomic<uint64_t> next{first};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            for (;;) {
                const uint64_t b = next.fetch_add(block_size);
                if (b >= end)
                    return;
                work(b, std::min(end, b + block_size), t);
            }
        });
    for (std::thread& t : running)
        t.join();
}

// Checks f(x) <= f(next float) for every float from `from` to `to`, in
// order (with a stride: for every stride-th float x and the float just below
// it, and between successive samples); returns the number of decreases and
// keeps the first one.
template <class F>
uint64_t count_decreases(float from, float to, uint64_t stride, F f, float& first_at)
{
    const uint64_t first = order_key(from), end = uint64_t{order_key(to)} + 1;
    const uint64_t samples = (end - first + stride - 1) / stride;
    std::atomic<uint64_t> decreases{0};
    std::atomic<uint32_t> first_key{0xffffffffu};
    in_parallel(0, samples, processor_count(), [&](uint64_t b, uint64_t e, int) {
        // Each block also checks the step from the float before it.
        const uint64_t block_key = first + b * stride;
        float previous =
            f(from_order_key(static_cast<uint32_t>(block_key > first ? block_key - 1 : block_key)));
        for (uint64_t i = b; i < e; ++i) {
            const uint64_t k = first + i * stride;
            const float value = f(from_order_key(static_cast<uint32_t>(k)));
            const float below =
                stride > 1 && k > first ? f(from_order_key(static_cast<uint32_t>(k - 1))) : value;
            if (value < previous || value < below) {
                decreases.fetch_add(1);
                uint32_t seen = first_key.load();
                while (k < seen &&
                       !first_key.compare_exchange_weak(seen, static_cast<uint32_t>(k))) {
                }
            }
            previous = value;
        }
    });
    first_at = from_order_key(first_key.load());
    return decreases.load();
}

} // namespace

// logf receives x * input_factor + 1 >= 1; expf receives x * input_factor
// >= 0 (exponential curve) or anything up to 5.54126 (sigmoid). Checked here
// over every non-negative float for logf and every float for expf.
TEST(GrayScaleExhaustive, ExpfAndLogfAreMonotone)
{
    const uint64_t stride = announced_stride();
    ASSERT_GE(stride, 1u) << "ECHO_EXHAUSTIVE_STRIDE must be a positive integer";
    const float infinity = std::numeric_limits<float>::infinity();
    float at = 0.0f;
    EXPECT_EQ(0u, count_decreases(
                      0.0f, infinity, stride, [](float v) { return std::log(v); }, at))
        << "logf decreases at " << at;
    EXPECT_EQ(0u, count_decreases(
                      -infinity, infinity, stride, [](float v) { return std::exp(v); }, at))
        << "expf decreases at " << at;
}

TEST(GrayScaleExhaustive, KernelsMatchTheFormulaOnEveryFloat)
{
    const uint64_t stride = announced_stride();
    ASSERT_GE(stride, 1u) << "ECHO_EXHAUSTIVE_STRIDE must be a positive integer";
    const uint64_t samples = ((uint64_t{1} << 32) + stride - 1) / stride;
    for (int type = 0; type < 4; ++type) {
        SCOPED_TRACE(curve_names[type]);
        GrayScale g = silent_grayscale(0.0f, 2048.0f, 8, static_cast<QuantificationType>(type));
        g.initFilter();
        if (type != linear) {
            ASSERT_TRUE(grayscale_kernel_access::table_in_use(g));
        }
        std::vector<const gray_kernels::row_kernels*> sets;
        for (cpu_dispatch::isa set : cpu_dispatch::all_isas) {
            if (cpu_dispatch::supported(set))
                sets.push_back(&gray_kernels::kernels(set));
            else
                std::printf("%s not supported by this processor: not checked\n",
                            cpu_dispatch::name(set));
        }

        // Buffers of one block per thread, reused from block to block.
        struct buffers {
            image<float> in{1, static_cast<int>(block_size)};
            image<int> out{1, static_cast<int>(block_size)};
            std::vector<int> expected = std::vector<int>(block_size);
        };
        const int threads = processor_count();
        std::vector<buffers> per_thread(static_cast<size_t>(threads));

        std::atomic<uint64_t> mismatches{0};
        std::atomic<uint64_t> first_bits{~uint64_t{0}};
        in_parallel(0, samples, threads, [&](uint64_t b, uint64_t e, int t) {
            const int n = static_cast<int>(e - b);
            image<float>& in = per_thread[static_cast<size_t>(t)].in;
            image<int>& out = per_thread[static_cast<size_t>(t)].out;
            std::vector<int>& expected = per_thread[static_cast<size_t>(t)].expected;
            for (int i = 0; i < n; ++i) {
                in.data[0][i] =
                    float_of_bits(static_cast<uint32_t>((b + static_cast<uint64_t>(i)) * stride));
                expected[static_cast<size_t>(i)] = g.get_output(in.data[0][i]);
            }
            for (const gray_kernels::row_kernels* k : sets) {
                grayscale_kernel_access::quantify(g, *k, in, out);
                for (int i = 0; i < n; ++i)
                    if (out.data[0][i] != expected[static_cast<size_t>(i)]) {
                        mismatches.fetch_add(1);
                        const uint64_t bits = (b + static_cast<uint64_t>(i)) * stride;
                        uint64_t seen = first_bits.load();
                        while (bits < seen && !first_bits.compare_exchange_weak(seen, bits)) {
                        }
                    }
            }
        });
        EXPECT_EQ(0u, mismatches.load())
            << "first at bits " << std::hex << first_bits.load() << " ("
            << float_of_bits(static_cast<uint32_t>(first_bits.load())) << ")";
    }
}

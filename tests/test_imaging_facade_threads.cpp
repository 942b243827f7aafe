// SPDX-License-Identifier: Apache-2.0
// Thread-count edits of the facade: the threads a count starts, and counts
// that the system cannot honour (the component keeps its pool, its count and
// its results, a warning says so, and no exception leaves the edit).
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "SigProc2D.h"
#include "ThreadPool.h"
#include "echo_processing.h"
#include "support/image_test_support.h"
#include "support/message_capture.h"
#include "support/quiet_stdout.h"
#include "support/thread_limit.h"

namespace {

// One of the facade's three components: its thread-count edit, its count and
// pool, and a call whose result depends on the component (flattened).
struct Component {
    const char* name;
    std::function<void(SigProc2D&, int)> edit;
    std::function<int(const SigProc2D&)> count;
    std::function<void(SigProc2D&, int)> set_count; // the component's own field
    std::function<const ThreadPool*(const SigProc2D&)> pool;
    std::function<std::vector<float>(SigProc2D&)> result;
};

template <typename T>
std::vector<float> flat(const image<T>& im)
{
    std::vector<float> v;
    for (int i = 0; i < im.row_size(); ++i)
        for (int j = 0; j < im.column_size(); ++j)
            v.push_back(static_cast<float>(im.data[i][j]));
    return v;
}

const std::vector<Component>& components()
{
    static const std::vector<Component> all = {
        {"gray levels", [](SigProc2D& sp, int n) { sp.edit_LUT_thread_number(n); },
         [](const SigProc2D& sp) { return sp.LUT.thread_number; },
         [](SigProc2D& sp, int n) { sp.LUT.thread_number = n; },
         [](const SigProc2D& sp) -> const ThreadPool* { return sp.LUT.pool.get(); },
         [](SigProc2D& sp) {
             image<int> out(40, 30);
             sp.apply_LUT(ramp(40, 30), out);
             return flat(out);
         }},
        {"filter", [](SigProc2D& sp, int n) { sp.edit_filter_thread_number(n); },
         [](const SigProc2D& sp) { return sp.filter.thread_number; },
         [](SigProc2D& sp, int n) { sp.filter.thread_number = n; },
         [](const SigProc2D& sp) -> const ThreadPool* { return sp.filter.pool.get(); },
         [](SigProc2D& sp) {
             sp.edit_filter_type(median_filter);
             image<float> out(40, 30);
             sp.apply_filter(ramp(40, 30), out);
             return flat(out);
         }},
        {"scan conversion", [](SigProc2D& sp, int n) { sp.edit_scan_conv_thread_number(n); },
         [](const SigProc2D& sp) { return sp.scan.thread_number; },
         [](SigProc2D& sp, int n) { sp.scan.thread_number = n; },
         [](const SigProc2D& sp) -> const ThreadPool* { return sp.scan.pool.get(); },
         [](SigProc2D& sp) {
             image<float> out(sp.get_scan_conv_Nx(), sp.get_scan_conv_Ny());
             sp.apply_scan_conv(ramp(sp.get_scan_conv_Nline(), sp.get_scan_conv_Npoint()), out);
             return flat(out);
         }},
    };
    return all;
}

// A facade whose three components have three ranges each, with the scan
// geometry small enough for quick conversions.
std::unique_ptr<SigProc2D> facade_of_three()
{
    CapturedMessages quiet;
    QuietStdout quiet_components;
    auto sp = std::make_unique<SigProc2D>();
    sp->edit_scan_conv_us_image_parameters(16, 40);
    sp->edit_scan_conv_image_size(48, 32);
    for (const Component& c : components())
        c.edit(*sp, 3);
    return sp;
}

// The threads of this process.
size_t thread_count()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return n;
}

} // namespace

// A component of n threads starts n - 1 workers: the calling thread is the
// n-th. It used to start n workers, one of which never took a piece, and a
// worker for a component of one thread, which took none.
TEST(FacadeThreads, ComponentOfNThreadsStartsNMinusOneWorkers)
{
    QuietStdout quiet_components;
    // A first thread may start helpers of the runtime's own (a sanitizer's).
    ThreadPool(2).run_indexed(2, [](int) {});
    for (int n : {1, 2, 4}) {
        const size_t before = thread_count();
        {
            auto sp = std::make_unique<SigProc2D>();
            for (const Component& c : components())
                c.edit(*sp, n);
            EXPECT_EQ(before + 3 * static_cast<size_t>(n - 1), thread_count())
                << n << " threads each";
            for (const Component& c : components())
                EXPECT_EQ(static_cast<size_t>(n), c.pool(*sp)->size()) << c.name;
        }
        EXPECT_EQ(before, thread_count()) << "after the facade of " << n << " threads each";
    }
}

// A count above the pools' ceiling (1,024 threads) is refused at once: the
// component keeps its pool, its count and its results, and a warning says
// so. INT_MAX used to be stored before the pool was built (the edit threw
// std::bad_alloc and left the component splitting every call into INT_MAX
// ranges on its old pool of 3); 100,000 started threads for 25 to 34 s
// before the system refused one; 1,025 started them all.
TEST(FacadeThreads, CountAboveTheCeilingLeavesTheComponentAsItWas)
{
    for (int count : {1025, 100000, INT_MAX}) {
        for (const Component& c : components()) {
            QuietStdout quiet_components;
            auto sp = facade_of_three();
            const ThreadPool* pool = c.pool(*sp);
            const std::vector<float> before = c.result(*sp);
            std::string text;
            {
                CapturedMessages messages;
                EXPECT_NO_THROW(c.edit(*sp, count)) << c.name;
                text = messages.str();
            }
            EXPECT_EQ(0u, text.find("Warning, cannot start a pool of " + std::to_string(count) +
                                    " threads ("))
                << text;
            EXPECT_NE(std::string::npos, text.find("), keeping the pool of 3 threads\n")) << text;
            EXPECT_EQ(3, c.count(*sp)) << c.name << ", " << count;
            EXPECT_EQ(pool, c.pool(*sp)) << c.name << ", " << count;
            EXPECT_EQ(before, c.result(*sp)) << c.name << ", " << count;
        }
    }
}

// A component's own count set above the ceiling, as a host may set the
// public field, is taken as the ceiling with a warning at each call, with the
// same results; it used to split every call into that many pieces.
TEST(FacadeThreads, ComponentCountAboveTheCeilingIsTakenAsTheCeiling)
{
    for (const Component& c : components()) {
        QuietStdout quiet_components;
        auto sp = facade_of_three();
        const std::vector<float> before = c.result(*sp);
        c.set_count(*sp, 100000);
        std::string text;
        std::vector<float> after;
        {
            CapturedMessages messages;
            after = c.result(*sp);
            text = messages.str();
        }
        EXPECT_EQ(before, after) << c.name;
        EXPECT_NE(std::string::npos,
                  text.find("Warning, number of thread must be at most 1024, taking 1024 "
                            "instead of 100000\n"))
            << c.name << ": " << text;
    }
}

// A count the system refuses part of the way (here an address-space limit
// that leaves room for a few dozen thread stacks): the started workers are
// stopped, and the component goes on as it was. The edit used to let the
// std::system_error out, after having stored the count.
TEST(FacadeThreadsDeathTest, RefusedCountLeavesTheComponentAsItWas)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limits do not mix with the sanitizers' shadow memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (size_t k = 0; k < components().size(); ++k) {
        EXPECT_EXIT(
            {
                alarm(60); // a hang ends the child with SIGALRM
                const Component& c = components()[k];
                QuietStdout quiet_components;
                auto sp = facade_of_three();
                const ThreadPool* pool = c.pool(*sp);
                const std::vector<float> before = c.result(*sp);
                limit_threads_by_address_space(256u << 20);
                std::string text;
                try {
                    CapturedMessages messages;
                    c.edit(*sp, 1000);
                    text = messages.str();
                } catch (...) {
                    std::_Exit(3);
                }
                if (text.rfind("Warning, cannot start a pool of 1000 threads (", 0) != 0)
                    std::_Exit(4);
                if (c.count(*sp) != 3 || c.pool(*sp) != pool)
                    std::_Exit(5);
                if (c.result(*sp) != before)
                    std::_Exit(6);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "")
            << components()[k].name;
    }
#endif
}

// Frames of a megapixel or more are split into several pieces a thread,
// taken by whichever thread is free: every component still gives the bits of
// one thread, whatever the thread count.
TEST(FacadeThreads, LargeFramesGiveTheBitsOfOneThread)
{
    CapturedMessages quiet;
    QuietStdout quiet_components;
    const int rows = 1031, columns = 1029; // just over 2^20 pixels, odd sizes
    const image<float> frame = ramp(rows, columns);
    auto run = [&](int threads) {
        SigProc2D sp;
        sp.edit_LUT_quantification_type(logarithmic);
        sp.edit_scan_conv_us_image_parameters(rows, columns);
        sp.edit_scan_conv_image_size(1600, 1500);
        for (const Component& c : components())
            c.edit(sp, threads);
        std::vector<float> all;
        image<int> gray(rows, columns);
        sp.apply_LUT(frame, gray);
        all = flat(gray);
        for (FilterType type : {convolution_filter, median_filter}) {
            sp.edit_filter_type(type);
            image<float> filtered(rows, columns);
            sp.apply_filter(frame, filtered);
            const std::vector<float> f = flat(filtered);
            all.insert(all.end(), f.begin(), f.end());
        }
        image<float> picture(sp.get_scan_conv_Nx(), sp.get_scan_conv_Ny());
        sp.apply_scan_conv(frame, picture);
        EXPECT_EQ(sp.scan.error, 0);
        EXPECT_GE(sp.scan.N_point_to_change, 1 << 20) << "the conversion is not a large one";
        const std::vector<float> p = flat(picture);
        all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<float> one = run(1);
    for (int threads : {2, 3, 8}) {
        const std::vector<float> many = run(threads);
        ASSERT_EQ(many.size(), one.size());
        EXPECT_EQ(0, std::memcmp(many.data(), one.data(), one.size() * sizeof(float)))
            << threads << " threads";
    }
}

// SPDX-License-Identifier: Apache-2.0
// Test helper, for death-test children only: makes the system refuse new
// threads after a few dozen, by giving every thread an 8 MiB stack and
// capping the address space at what the process maps now plus `room` bytes.
// Not under the sanitizers, whose shadow memory does not fit such a cap.
#ifndef TESTS_THREAD_LIMIT_H
#define TESTS_THREAD_LIMIT_H

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

inline void limit_threads_by_address_space(std::size_t room)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_setattr_default_np(&attr);
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit limit;
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
    limit.rlim_max = limit.rlim_cur;
    setrlimit(RLIMIT_AS, &limit);
}

#endif // TESTS_THREAD_LIMIT_H

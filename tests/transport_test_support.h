// Test helper shared by the transport tests.
#ifndef TESTS_TRANSPORT_TEST_SUPPORT_H
#define TESTS_TRANSPORT_TEST_SUPPORT_H

#include <csignal>
#include <sys/time.h>

// Installs a do-nothing SIGALRM handler (without SA_RESTART) and fires it in
// 100 ms, so that a blocking call of the process is interrupted with EINTR.
inline void arm_interrupting_timer()
{
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    itimerval timer{};
    timer.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

#endif // TESTS_TRANSPORT_TEST_SUPPORT_H

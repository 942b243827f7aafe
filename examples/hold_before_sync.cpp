// SPDX-License-Identifier: Apache-2.0
// For the example's tests only: linked into a test build of display_chain
// with -Wl,--wrap=fsync, it holds the program at its first fsync, when
// DISPLAY_CHAIN_HOLD is set: the temporary file of the first output it
// replaces is then written and not yet renamed, so that a test can act
// meanwhile (send a signal, or replace a name). While held, the file "held"
// in the working directory holds the process id; removing it lets the
// program go on. A hold ends by itself after 60 seconds.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern "C" int __real_fsync(int fd);

extern "C" int __wrap_fsync(int fd)
{
    static bool held_once = false;
    if (!held_once && getenv("DISPLAY_CHAIN_HOLD") != nullptr) {
        held_once = true;
        FILE* note = fopen("held.new", "w");
        if (note != nullptr) {
            fprintf(note, "%ld\n", static_cast<long>(getpid()));
            fclose(note);
            rename("held.new", "held"); // appears whole
        }
        const struct timespec pause = {0, 10 * 1000 * 1000};
        for (int i = 0; i < 6000 && access("held", F_OK) == 0; ++i)
            nanosleep(&pause, nullptr);
    }
    return __real_fsync(fd);
}

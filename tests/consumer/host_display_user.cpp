// SPDX-License-Identifier: Apache-2.0
// Uses the host's shared library.
#include <cstdio>

#include "host_display.h"

int main()
{
    // 20 log10(1000) = 60 dB on a linear curve over 0..255 dB: level 60.
    const int level = host_gray_level_of(1000.0f, 0.0f, 255.0f);
    const int client_table = host_client_table_works();
    std::printf("shared host library: level %d, client table %d\n", level, client_table);
    return level == 60 && client_table == 1 ? 0 : 1;
}

// SPDX-License-Identifier: Apache-2.0
/* Host program in C: 12-bit packing round trip and a client table. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "TCP_API.h"
#include "UDP_API.h"
#include "echo_processing_version.h"

int main(void)
{
    // Eight 12-bit values, with the extremes 0 and 0x0fff, pack into exactly six 16-bit words (96
    // bits), so any lost or shifted bit shows after the round trip.
    uint16_t raw[8] = {0, 1, 0x0fff, 0x0800, 0x0123, 0x0abc, 7, 0x0555};
    uint16_t packed[6];
    uint16_t back[8];
    struct_client table;
    int failures = 0;

    // Zeroed first so that a word left unwritten compares as zero rather than as leftover stack
    // contents.
    memset(packed, 0, sizeof packed);
    memset(back, 0, sizeof back);
    compress_data(raw, packed, 8);
    extract_data(back, packed, 8);
    if (memcmp(raw, back, sizeof raw) != 0)
        ++failures;

    init_struct_client(&table, 4);
    if (table.capacity != 4 || table.count != 0)
        ++failures;
    clear_struct_client(&table);

    printf("C host on echo processing %s: %d failures\n", ECHO_PROCESSING_VERSION, failures);
    return failures == 0 ? 0 : 1;
}

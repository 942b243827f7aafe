// SPDX-License-Identifier: Apache-2.0
// A host's own shared library built on the echo processing libraries.
#ifndef HOST_DISPLAY_H
#define HOST_DISPLAY_H

// Gray level (0..255) of a rectified echo amplitude after decibel conversion,
// on a linear 8-bit curve over [lower_db, upper_db]; -1 on failure.
int host_gray_level_of(float amplitude, float lower_db, float upper_db);

// 1 when the transport's client table can be set up and cleared.
int host_client_table_works();

#endif

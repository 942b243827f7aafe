// SPDX-License-Identifier: Apache-2.0
#include "host_display.h"

#include <cstdint>

#include "SigProc1D.h"
#include "SigProc2D.h"
#include "TCP_API.h"

int host_gray_level_of(float amplitude, float lower_db, float upper_db)
{
    SigProc1D lines(1);
    float db = 0.0f;
    lines.get_dB(&amplitude, &db, 1);

    SigProc2D frames;
    // The bounds fix the curve: with 0 and 255, the 60 dB of an amplitude of 1000 comes out as
    // gray level 60.
    frames.edit_LUT_bound(lower_db, upper_db);
    image<float> in(1, 1);
    in.data[0][0] = db;
    image<int> out(1, 1);
    frames.apply_LUT(in, out);
    return out.data[0][0];
}

int host_client_table_works()
{
    struct_client table;
    init_struct_client(&table, 2);
    // The capacity is read before clearing, so the result does not depend on what
    // clear_struct_client leaves behind.
    const bool ok = table.capacity == 2;
    clear_struct_client(&table);
    return ok ? 1 : 0;
}

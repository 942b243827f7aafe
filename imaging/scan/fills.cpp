// SPDX-License-Identifier: Apache-2.0
// Scan converter: the sector fills, one value into every pixel outside the
// sector (background) or inside it.
#include "scan/common.h"
#include "scan_conversion_float.h"

namespace echo_processing {

// Writes v into the count pixels of a list, once the list is known to fit
// the target's rows and columns.
void scan_conv::fill_list(int** list, int count, float** target, int rows, int columns,
                          float v) const
{
    if (count > list_capacity_ || !lists_fit(rows, columns)) {
        scan::table_warning();
        return;
    }
    const int* px = list[0];
    const int* py = list[1];
    for (int i = 0; i < count; ++i)
        target[px[i]][py[i]] = v;
}

void scan_conv::change_image_background(image<float>& im, float v)
{
    fill_list(out_index, N_out, im.data, im.Nrow, im.Ncolumn, v);
}

void scan_conv::change_image_background(float v)
{
    fill_list(out_index, N_out, image_out, Nx, Ny, v);
}

void scan_conv::change_image_background(image<float> const& in, image<float>& out, float v)
{
    out = in;
    change_image_background(out, v);
}

void scan_conv::change_image_value(image<float>& im, float v)
{
    fill_list(point_to_change_index, N_point_to_change, im.data, im.Nrow, im.Ncolumn, v);
}

void scan_conv::change_image_value(float v)
{
    fill_list(point_to_change_index, N_point_to_change, image_out, Nx, Ny, v);
}

void scan_conv::change_image_value(image<float> const& in, image<float>& out, float v)
{
    out = in;
    change_image_value(out, v);
}

} // namespace echo_processing

// SPDX-License-Identifier: Apache-2.0
// Scan converter: the geometry and the conversion table of a table of
// acquisitions (the three mechanisms, both line spacings, odd sizes, refused
// and clamped settings), compared with digests recorded when they were known
// to be right. Every bit counts: the messages of the edits, the mechanism's
// values, the line positions, the pixel list, the neighbour indices and
// weights and a converted frame. A change meant to keep every result (a
// refactoring of the geometry or of the neighbour walks) must keep every
// digest; a change that is meant to alter a result records the new digests
// and says why.
//
// The second digest of each acquisition covers the neighbour walks on polar
// maps edited in place: NaN radii and angles, radii equal to a sample's
// depth, and radii beyond the first and the last sample, in a pattern that
// starts, follows and ends runs of such pixels.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "image.h"
#include "scan_conversion_float.h"
#include "support/quiet_stdout.h"
#include "support/scan_test_support.h"

namespace {

// FNV-1a over the bytes of everything added.
class Digest {
public:
    void add_bytes(const void* data, std::size_t size)
    {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            value_ ^= bytes[i];
            value_ *= 0x100000001b3ULL;
        }
    }
    template <typename T>
    void add(T v)
    {
        add_bytes(&v, sizeof v);
    }
    template <typename T>
    void add_array(const T* a, int n)
    {
        add(n);
        add_bytes(a, sizeof(T) * static_cast<std::size_t>(n));
    }
    void add_text(const std::string& s) { add_array(s.data(), static_cast<int>(s.size())); }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

struct Acquisition {
    const char* name;
    Mechanism mechanism;
    ScanningOption option;
    int lines, points, nx, ny;
    float rb, dx, h0, li, ti;
    float sector;
    float dr, delay_mm;
    float r0, rf;
    int interpolation;
    bool square_pixel;
    std::uint64_t table_digest;
    std::uint64_t edited_digest;
};

void PrintTo(const Acquisition& a, std::ostream* os) { *os << a.name; }

// Sets the acquisition up and computes its table; returns the messages of
// the edits.
std::string set_up(scan_conv& sc, const Acquisition& a)
{
    std::ostringstream messages;
    MessageStreamSetting to_messages(&messages);
    sc.edit_sampling_mm(a.dr, a.points);
    sc.edit_mechanism(a.mechanism, a.rb, a.dx, a.h0, a.li, a.ti);
    sc.edit_delay_mm(a.delay_mm);
    sc.edit_scanning(a.sector, a.lines, a.option);
    sc.edit_image_size(a.nx, a.ny);
    sc.interpolation_type = a.interpolation;
    sc.square_pixel = a.square_pixel;
    sc.edit_depth(a.r0, a.rf);
    sc.kernel_calculation();
    return messages.str();
}

void add_table(Digest& d, const scan_conv& sc)
{
    const int n = sc.N_point_to_change;
    for (int row = 0; row < 4; ++row) {
        d.add_array(sc.indicial_matrix[row], n);
        d.add_array(sc.weight_matrix[row], n);
    }
}

std::uint64_t table_digest(scan_conv& sc, const std::string& messages)
{
    Digest d;
    d.add_text(messages);
    const float values[] = {
        sc.rb,    sc.dx, sc.h0,     sc.li,         sc.ti,           sc.ti_rd,
        sc.rtang, sc.x0, sc.sector, sc.sector_rad, sc.total_sector, sc.total_sector_rad,
        sc.R0,    sc.Rf, sc.Rmin,   sc.Rmax,       sc.dr,           sc.delay_mm};
    d.add_array(values, static_cast<int>(sizeof values / sizeof values[0]));
    const int counts[] = {static_cast<int>(sc.mechanism),
                          static_cast<int>(sc.scanning_option),
                          sc.Nline,
                          sc.Npoint,
                          sc.Nx,
                          sc.Ny,
                          sc.error,
                          sc.N_point_to_change,
                          sc.N_out};
    d.add_array(counts, static_cast<int>(sizeof counts / sizeof counts[0]));
    d.add_array(sc.thetai, sc.Nline);
    d.add_array(sc.xi, sc.Nline);
    d.add_array(sc.yi, sc.Nline);
    d.add_array(sc.ri, sc.Nline);
    d.add_array(sc.x_vector, sc.Nx);
    d.add_array(sc.y_vector, sc.Ny);
    d.add_array(sc.point_to_change_index[0], sc.N_point_to_change);
    d.add_array(sc.point_to_change_index[1], sc.N_point_to_change);
    add_table(d, sc);

    // A frame of distinct values, converted over an image that keeps a
    // marker outside the sector.
    image<float> frame(sc.Nline, sc.Npoint);
    for (int l = 0; l < sc.Nline; ++l)
        for (int k = 0; k < sc.Npoint; ++k)
            frame.data[l][k] = static_cast<float>((l * 131 + k * 17) % 257) * 0.25f - 30.0f;
    image<float> out(sc.Nx, sc.Ny);
    out.reset(-1.0f);
    {
        QuietStdout quiet;
        sc.image_scan_conversion(frame, out);
    }
    for (int ix = 0; ix < sc.Nx; ++ix)
        d.add_array(out.data[ix], sc.Ny);
    return d.value();
}

// Edits the polar maps of the in-sector pixels in a fixed pattern, then runs
// the neighbour walks and the weights again.
std::uint64_t edited_digest(scan_conv& sc)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const bool one_depth_row = sc.mechanism == pure_rotation;
    for (int i = 0; i < sc.N_point_to_change; ++i) {
        float& r = sc.rmatrix[sc.point_to_change_index[0][i]][sc.point_to_change_index[1][i]];
        float& t = sc.tmatrix[sc.point_to_change_index[0][i]][sc.point_to_change_index[1][i]];
        const int line = one_depth_row ? 0 : (i / 3) % sc.Nline;
        const int sample = (i * 7) % sc.Npoint;
        // After a NaN radius, a radius on a shallow or a deep sample: the
        // walk then starts again, and a pixel on a sample can be bracketed
        // from either side.
        const int shallow = 1 + (i / 13) % 3;
        const int deep = sc.Npoint - 2 - (i / 13) % 3;
        switch (i % 13) {
        case 0: r = nan; break;
        case 1: r = sc.r_vector[line][shallow < sc.Npoint ? shallow : 0]; break;
        case 2: r = sc.r_vector[line][sample]; break;
        case 3: t = nan; break;
        case 4:
            r = nan;
            t = nan;
            break;
        case 5: r = sc.r_vector[line][deep > 0 ? deep : 0]; break;
        case 6: r = sc.r_vector[line][0] - 1.0f; break;
        case 7: r = sc.r_vector[line][sc.Npoint - 1] + 1.0f; break;
        case 8: t = sc.thetai[(i / 5) % sc.Nline]; break;
        case 9:
            r = sc.r_vector[line][sample];
            t = sc.thetai[line];
            break;
        case 10: r = nan; break;
        case 11: break; // a pixel of its own after a NaN radius
        default: break;
        }
    }
    {
        QuietStdout quiet;
        sc.indicial_matrix_calculation();
        sc.weight_matrix_calculation();
    }
    Digest d;
    add_table(d, sc);
    return d.value();
}

std::string hex(std::uint64_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << std::setw(16) << std::setfill('0') << v << "ULL";
    return s.str();
}

// clang-format off
const Acquisition acquisitions[] = {
    // name, mechanism, option, lines, points, nx, ny, rb, dx, h0, li, ti, sector, dr, delay,
    // r0, rf, interpolation, square pixel, digests
    {"rotation_theta", pure_rotation, delta_theta_constant, 33, 101, 65, 47, 5.0f, 0, 0, 0, 0,
     60.0f, 0.2f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0xb7cad307379c09c0ULL, 0xf0125f3393c61e29ULL},
    {"rotation_x", pure_rotation, delta_x_constant, 33, 101, 65, 47, 5.0f, 0, 0, 0, 0,
     60.0f, 0.2f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0xe2e776e475fc1f0aULL, 0x1093451a99739868ULL},
    {"rotation_theta_distance", pure_rotation, delta_theta_constant, 7, 13, 31, 17, 0.0f, 0, 0, 0,
     0, 150.0f, 1.5f, 0.0f, 2.0f, 15.0f, distance_weight, false,
     0xb3a4208f70712dfaULL, 0x2d1ab436e10c75caULL},
    {"rotation_x_distance", pure_rotation, delta_x_constant, 65, 257, 97, 33, -2.0f, 0, 0, 0, 0,
     120.0f, 0.05f, 3.0f, 4.0f, 12.0f, distance_weight, true,
     0xeca85afe0c5da06aULL, 0xd8a5715eaebe802cULL},
    {"rotation_whole_turn", pure_rotation, delta_theta_constant, 9, 31, 41, 41, 1.0f, 0, 0, 0, 0,
     360.0f, 0.5f, 0.5f, 0.0f, 1000.0f, bilinear, false,
     0xa0624097e62b7ff5ULL, 0xd3dc5db82699b7e1ULL},
    {"rotation_two_lines", pure_rotation, delta_x_constant, 2, 3, 3, 2, 2.0f, 0, 0, 0, 0, 30.0f,
     1.0f, 0.0f, 2.5f, 3.5f, bilinear, true,
     0xb1cc158c90123dbbULL, 0x370eed00c4a004a5ULL},
    {"unknown_mechanism", static_cast<Mechanism>(5), delta_theta_constant, 17, 41, 29, 23, 3.0f,
     20.0f, 10.0f, 4.0f, 5.0f, 90.0f, 0.3f, 0.0f, 0.0f, 1000.0f, bilinear, true,
     0x81eae8e0d8ccfca6ULL, 0x79732519a094a463ULL},
    {"linear_theta", linear_displacement, delta_theta_constant, 33, 101, 65, 47, 5.0f, 40.0f,
     20.0f, 0, 0, 60.0f, 0.2f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0x6e04ff37f63ce708ULL, 0x7985e3e92b585010ULL},
    {"linear_x", linear_displacement, delta_x_constant, 33, 101, 65, 47, 5.0f, 40.0f, 20.0f, 0, 0,
     60.0f, 0.2f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0x13a28d871cca9bb5ULL, 0x3281bfff883d8b26ULL},
    {"linear_theta_distance", linear_displacement, delta_theta_constant, 7, 13, 31, 17, 0.0f,
     15.0f, 7.0f, 0, 0, 70.0f, 1.5f, 0.0f, 2.0f, 15.0f, distance_weight, false,
     0x0544cdaff3a2e0c9ULL, 0x9eee2798f0d947cbULL},
    {"linear_x_distance", linear_displacement, delta_x_constant, 65, 257, 97, 33, -2.0f, 50.0f,
     12.0f, 0, 0, 170.0f, 0.05f, 3.0f, 4.0f, 12.0f, distance_weight, true,
     0xc9525801581e4fd5ULL, 0x08190afdffe7b905ULL},
    {"linear_x_clamped_depth", linear_displacement, delta_x_constant, 11, 29, 37, 19, 8.0f, 30.0f,
     25.0f, 0, 0, 45.0f, 0.7f, 2.0f, -5.0f, 3.0f, bilinear, false,
     0x8c2f0aaa5827c535ULL, 0x4990d2ce672924d1ULL},
    {"linear_refused_zero_height", linear_displacement, delta_theta_constant, 15, 45, 33, 21,
     4.0f, 30.0f, 0.0f, 0, 0, 60.0f, 0.4f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0x600bc093702ea07cULL, 0x355000a7d10772e1ULL},
    {"lounger_theta", lounger, delta_theta_constant, 33, 101, 65, 47, 5.0f, 40.0f, 20.0f, 4.0f,
     0.0f, 60.0f, 0.2f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0x1a8bf013e157ac3eULL, 0x1c3bb8fbe8bb6688ULL},
    {"lounger_x", lounger, delta_x_constant, 33, 101, 65, 47, 5.0f, 40.0f, 20.0f, 4.0f, 0.0f,
     60.0f, 0.2f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0x997b0beff783ea76ULL, 0xa45df827917e8da6ULL},
    {"lounger_tilted_theta", lounger, delta_theta_constant, 21, 77, 53, 39, 5.0f, 40.0f, 20.0f,
     4.0f, 5.0f, 50.0f, 0.25f, 1.0f, 0.0f, 1000.0f, bilinear, true,
     0x4f126b3137d6a717ULL, 0x8c1e817e20d2281aULL},
    {"lounger_tilted_x", lounger, delta_x_constant, 21, 77, 53, 39, 5.0f, 40.0f, 20.0f, 4.0f,
     -7.0f, 50.0f, 0.25f, 1.0f, 0.0f, 1000.0f, distance_weight, false,
     0x0ff52bb65e983fdaULL, 0x692c3273624a8b23ULL},
    {"lounger_zero_radius", lounger, delta_theta_constant, 13, 61, 45, 27, 0.0f, 30.0f, 15.0f,
     -3.0f, 2.0f, 40.0f, 0.3f, 0.5f, 0.0f, 1000.0f, bilinear, true,
     0x4019adc70bcdda5aULL, 0x614193bf4fa40a48ULL},
    {"lounger_negative_radius_x", lounger, delta_x_constant, 13, 61, 45, 27, -4.0f, 30.0f, 15.0f,
     6.0f, -3.0f, 40.0f, 0.3f, 0.5f, 0.0f, 1000.0f, distance_weight, true,
     0x7c83bb329275279fULL, 0x00c082f9d28066e4ULL},
    {"lounger_sector_beyond_sweep", lounger, delta_x_constant, 9, 35, 25, 31, 3.0f, 20.0f, 30.0f,
     2.0f, 4.0f, 120.0f, 0.6f, 0.0f, 1.0f, 1000.0f, bilinear, false,
     0x99e439881cd914a8ULL, 0x84315353ff6017c5ULL},
    {"lounger_refused_zero_travel", lounger, delta_x_constant, 15, 45, 33, 21, 4.0f, 0.0f, 20.0f,
     3.0f, 2.0f, 60.0f, 0.4f, 1.0f, 0.0f, 1000.0f, distance_weight, true,
     0x9069914a7b469139ULL, 0xd7d93e435547d4b2ULL},
};
// clang-format on

class ScanConvRecorded : public testing::TestWithParam<Acquisition> {};

TEST_P(ScanConvRecorded, TablesKeepTheirRecordedBits)
{
    const Acquisition& a = GetParam();
    scan_conv sc(64, 500, 512, 512);
    const std::string messages = set_up(sc, a);
    ASSERT_EQ(scan_table_fault(sc), "");
    const std::uint64_t table = table_digest(sc, messages);
    const std::uint64_t edited = edited_digest(sc);
    EXPECT_EQ(a.table_digest, table) << a.name << ": table digest " << hex(table);
    EXPECT_EQ(a.edited_digest, edited) << a.name << ": edited-map digest " << hex(edited);
}

INSTANTIATE_TEST_SUITE_P(Acquisitions, ScanConvRecorded, testing::ValuesIn(acquisitions),
                         [](const testing::TestParamInfo<Acquisition>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

// SPDX-License-Identifier: Apache-2.0
// Scan converter: the conversion table (pixel grid, polar maps, pixel lists,
// neighbour indices and weights), and where a bright sample lands once
// converted.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "image.h"
#include "support/quiet_stdout.h"
#include "scan_conversion_float.h"
#include "support/scan_test_support.h"

TEST(ScanConvTable, CheckProgramGeometry)
{
    scan_conv sc(64, 500, 512, 512);
    // The captured text must hold the warning that Rf is too high; its replacement 0.086625 equals
    // 9 × 0.009625, and the stored Rf checked below is 0.999 times that.
    std::string out = captured([&] { sc.edit_us_image_parameters(10, 10); });
    EXPECT_TRUE(contains(out, "Warning, Rf is too high, taking 0.086625\n"));
    // The grid becomes 64 columns by 32 rows, and one message is expected for the vector and one
    // for the matrix being resized, in that order.
    out = captured([&] { sc.edit_image_size(64, 32); });
    EXPECT_EQ(out, "resize vector\nresize matrix\n");
    {
        QuietStdout quiet;
        // The table is built only here, after both edits, so it reflects the 64 x 32 grid rather
        // than the 512 x 512 one given to the constructor.
        sc.kernel_calculation();
    }
    EXPECT_EQ(sc.sector, 60.0f);
    EXPECT_EQ(sc.R0, 0.0f);
    EXPECT_EQ(sc.Rf, 0.999f * (9.0f * 0.009625f));
    // The two counts add up to the whole grid: 518 listed pixels plus 1530 outside pixels make
    // 2048 = 64 × 32.
    EXPECT_EQ(sc.N_point_to_change, 518);
    EXPECT_EQ(sc.N_out, 1530);
    // Columns are dy apart and centred on x = 0: column 0 at -31.5 dy and column 63 at +31.5 dy,
    // 63 dy apart, while rows run from 0 at row 0 to Rf at row 31.
    const float dy = sc.Rf / 32.0f;
    EXPECT_FLOAT_EQ(sc.x_vector[0], -31.5f * dy);
    EXPECT_FLOAT_EQ(sc.x_vector[63], 31.5f * dy);
    EXPECT_EQ(sc.y_vector[0], 0.0f);
    EXPECT_EQ(sc.y_vector[31], sc.Rf);
    // No listed pixel may sit in the first or the last row.
    for (int i = 0; i < sc.N_point_to_change; ++i) {
        EXPECT_NE(sc.point_to_change_index[1][i], 0);
        EXPECT_NE(sc.point_to_change_index[1][i], 31);
    }
    // An empty string from the checker means it found no fault in the table.
    EXPECT_EQ(scan_table_fault(sc), "");
}

// The depth table still reports a requested range beyond the samples (set
// directly, past what edit_depth would accept): error 1 for a start depth
// short of the first sample, 2 for an end depth past the last one.
TEST(ScanConvTable, DepthsBeyondTheSamplesAreReported)
{
    // One out-of-range request: the mechanism, how much R0 is shifted and Rf scaled, the start of
    // the expected warning (a value follows it in the text, hence the contains match) and the
    // error code then expected.
    struct Case {
        Mechanism mechanism;
        float r0_shift, rf_factor;
        const char* warning;
        int error;
    };
    const Case cases[] = {
        {pure_rotation, 0.0f, 1.01f, "Warning Rf out of bound, too high, max = ", 2},
        {pure_rotation, -0.5f, 1.0f, "Warning R0 out of bound, too small, min = ", 1},
        {linear_displacement, 0.0f, 1.01f, "Warning Rf out of bound, too high for line ", 2},
        {linear_displacement, -0.5f, 1.0f, "Warning R0 out of bound, too small for line ", 1},
    };
    for (const Case& c : cases) {
        scan_conv sc(16, 200, 40, 40);
        {
            QuietStdout quiet;
            sc.edit_sampling_us(10.0f, 1, 1540.0f, 200);
            sc.edit_mechanism(c.mechanism, 4.0f, 40.0f, 20.0f, 0.0f, 0.0f);
            sc.edit_scanning(40.0f, 16, delta_theta_constant);
            float rmin = 0.0f;
            float rmax = 0.0f;
            // The valid range is read back and applied first, so the table starts from depths that
            // edit_depth accepted.
            sc.get_maximum_depth(rmin, rmax);
            sc.edit_depth(rmin, rmax);
        }
        // The error is 0 before the change, so the code checked at the end comes from the change
        // alone.
        ASSERT_EQ(0, sc.error);
        sc.R0 = sc.R0 + c.r0_shift;
        // A factor of 1.01 raises Rf by 1 %, a shift of -0.5 lowers R0 by 0.5; each case moves
        // only one of them.
        sc.Rf = sc.Rf * c.rf_factor;
        // fill_rtheta_vectors runs outside the quiet scope so that its warning is captured and
        // matched.
        const std::string out = captured([&] { sc.fill_rtheta_vectors(); });
        EXPECT_TRUE(contains(out, c.warning)) << c.mechanism << ": " << out;
        EXPECT_EQ(c.error, sc.error) << c.mechanism;
    }
}

// The table checker every test uses: a sound table passes, and each kind of
// damage is reported.
TEST(ScanConvTable, CheckerFindsBrokenTables)
{
    struct Damage {
        const char* what;
        // A plain function pointer is enough because none of the lambdas below captures anything,
        // so each converts to one.
        void (*apply)(scan_conv&);
    };
    const Damage damages[] = {
        {"count", [](scan_conv& sc) { ++sc.N_out; }},
        {"off the grid", [](scan_conv& sc) { sc.point_to_change_index[0][3] = sc.Nx; }},
        {"order",
         [](scan_conv& sc) { std::swap(sc.out_index[1][0], sc.out_index[1][sc.N_out - 1]); }},
        {"named twice",
         [](scan_conv& sc) {
             // The first outside entry is overwritten with the first listed pixel, so that pixel
             // is named in both lists.
             sc.out_index[0][0] = sc.point_to_change_index[0][0];
             sc.out_index[1][0] = sc.point_to_change_index[1][0];
         }},
        {"line", [](scan_conv& sc) { sc.indicial_matrix[2][5] = sc.Nline - 1; }},
        {"next line", [](scan_conv& sc) { sc.indicial_matrix[3][5] = sc.indicial_matrix[2][5]; }},
        {"sample", [](scan_conv& sc) { sc.indicial_matrix[0][7] = -1; }},
        {"pure rotation's next sample", [](scan_conv& sc) { ++sc.indicial_matrix[1][7]; }},
    };
    for (const Damage& d : damages) {
        // Each damage starts from a fresh table, so damages never add up, and the sound-table
        // assertion before it makes any fault found afterwards the damage's own.
        scan_conv sc(64, 500, 512, 512);
        check_program_geometry(sc);
        ASSERT_EQ(scan_table_fault(sc), "");
        d.apply(sc);
        EXPECT_NE(scan_table_fault(sc), "") << d.what;
    }
}

TEST(ScanConvTable, RepeatedCalculationIsIdentical)
{
    QuietStdout quiet;
    scan_conv sc(12, 80, 40, 30);
    sc.edit_scanning(70.0f, 12, delta_x_constant);
    sc.kernel_calculation();
    const int n = sc.N_point_to_change;
    ASSERT_GT(n, 0);
    std::vector<int> lists;
    std::vector<int> indices;
    std::vector<float> weights;
    // The two pixel-list rows are copied over the full grid size Nx × Ny, not only the first n
    // entries, so entries past the listed count are compared too; the four index and weight rows
    // are copied for n entries each.
    for (int row = 0; row < 2; ++row)
        lists.insert(lists.end(), sc.point_to_change_index[row],
                     sc.point_to_change_index[row] + sc.Nx * sc.Ny);
    for (int row = 0; row < 4; ++row) {
        indices.insert(indices.end(), sc.indicial_matrix[row], sc.indicial_matrix[row] + n);
        weights.insert(weights.end(), sc.weight_matrix[row], sc.weight_matrix[row] + n);
    }
    // The row-pointer arrays are kept to check that the second calculation writes into the same
    // storage instead of allocating new rows.
    int** const index_storage = sc.indicial_matrix;
    float** const weight_storage = sc.weight_matrix;

    sc.kernel_calculation();
    EXPECT_EQ(sc.N_point_to_change, n);
    EXPECT_EQ(sc.indicial_matrix, index_storage);
    EXPECT_EQ(sc.weight_matrix, weight_storage);
    std::vector<int> lists2;
    std::vector<int> indices2;
    std::vector<float> weights2;
    for (int row = 0; row < 2; ++row)
        lists2.insert(lists2.end(), sc.point_to_change_index[row],
                      sc.point_to_change_index[row] + sc.Nx * sc.Ny);
    for (int row = 0; row < 4; ++row) {
        indices2.insert(indices2.end(), sc.indicial_matrix[row], sc.indicial_matrix[row] + n);
        weights2.insert(weights2.end(), sc.weight_matrix[row], sc.weight_matrix[row] + n);
    }
    EXPECT_EQ(lists, lists2);
    EXPECT_EQ(indices, indices2);
    // Float weights are compared exactly, so the second run must give bit-identical values, not
    // merely close ones.
    EXPECT_EQ(weights, weights2);
    EXPECT_EQ(scan_table_fault(sc), "");
}

TEST(ScanConvTable, PixelOnASample)
{
    QuietStdout quiet;
    scan_conv sc(11, 60, 48, 48);
    sc.edit_mechanism(pure_rotation, 2.0f, 0, 0, 0, 0);
    sc.kernel_calculation();
    // The middle entry of the pixel list, so the pixel is one the table already has neighbours
    // for.
    const int i = sc.N_point_to_change / 2;
    const int ix = sc.point_to_change_index[0][i];
    const int iy = sc.point_to_change_index[1][i];
    const int k = 20;
    const int l = 5;

    // Bilinear: weight 1 on the sample the pixel lies on, 0 on the others.
    sc.rmatrix[ix][iy] = sc.r_vector[0][k];
    sc.tmatrix[ix][iy] = sc.theta_vector[l][0];
    // Only the index and weight steps are rerun, not fill_rtheta_matrices, so the radius and angle
    // just written for this pixel stay in place.
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    // kk and ll pair each weight with its neighbour: weight 0 takes sample row 0 with line row 2,
    // weight 1 sample row 0 with line row 3, weight 2 sample row 1 with line row 2, weight 3
    // sample row 1 with line row 3.
    const int kk[4] = {sc.indicial_matrix[0][i], sc.indicial_matrix[0][i], sc.indicial_matrix[1][i],
                       sc.indicial_matrix[1][i]};
    const int ll[4] = {sc.indicial_matrix[2][i], sc.indicial_matrix[3][i], sc.indicial_matrix[2][i],
                       sc.indicial_matrix[3][i]};
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(sc.weight_matrix[j][i], (kk[j] == k && ll[j] == l) ? 1.0f : 0.0f) << j;

    // Distance weights at a zero distance: the same, instead of 1 / 0. The
    // middle line lies on the depth axis, so put the pixel at (0, depth).
    sc.interpolation_type = distance_weight;
    sc.x_vector[ix] = 0.0f;
    sc.y_vector[iy] = sc.r_vector[0][k];
    sc.tmatrix[ix][iy] = sc.theta_vector[5][0];
    ASSERT_EQ(sc.theta_vector[5][0], 0.0f);
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    for (int j = 0; j < 4; ++j)
        EXPECT_EQ(sc.weight_matrix[j][i], (kk[j] == k && ll[j] == l) ? 1.0f : 0.0f) << j;
}

TEST(ScanConvTable, WeightsSumToOne)
{
    QuietStdout quiet;
    // interpolation_type is assigned from an int, so both enum values are converted to int for the
    // loop.
    for (int kind : {static_cast<int>(bilinear), static_cast<int>(distance_weight)}) {
        scan_conv sc(16, 64, 40, 40);
        sc.interpolation_type = kind;
        sc.edit_mechanism(pure_rotation, 3.0f, 0, 0, 0, 0);
        sc.kernel_calculation();
        ASSERT_GT(sc.N_point_to_change, 0);
        for (int i = 0; i < sc.N_point_to_change; ++i) {
            // The four weights are added in a fixed order and the sum may differ from 1 by at most
            // 1e-5 of rounding.
            const float s =
                ((sc.weight_matrix[0][i] + sc.weight_matrix[1][i]) + sc.weight_matrix[2][i]) +
                sc.weight_matrix[3][i];
            EXPECT_NEAR(s, 1.0f, 1e-5f) << kind << " " << i;
        }
    }
}

TEST(ScanConvTable, PixelAtTheOrigin)
{
    QuietStdout quiet;
    // 17 columns make index 8 the middle column, which is the one moved onto x = 0 below.
    scan_conv sc(9, 40, 17, 12);
    sc.kernel_calculation();
    ASSERT_EQ(sc.R0, 0.0f);
    // Put a grid row on x = 0 and the first column at depth 0.
    sc.x_vector[8] = 0.0f;
    sc.y_vector[0] = 0.0f;
    // The polar maps are recomputed from the edited grid; at x = 0 and y = 0 both radius and angle
    // are expected to come out as exactly 0.
    sc.fill_rtheta_matrices();
    EXPECT_EQ(sc.rmatrix[8][0], 0.0f);
    EXPECT_EQ(sc.tmatrix[8][0], 0.0f);
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    bool found = false;
    // The origin pixel must appear among the listed pixels, and its four weights must be finite,
    // neither NaN nor infinite.
    for (int i = 0; i < sc.N_point_to_change; ++i) {
        if (sc.point_to_change_index[0][i] == 8 && sc.point_to_change_index[1][i] == 0) {
            found = true;
            for (int j = 0; j < 4; ++j)
                EXPECT_TRUE(std::isfinite(sc.weight_matrix[j][i]));
        }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(scan_table_fault(sc), "");
}

// The lounger classes the origin as its band test classes an undefined
// angle: outside (it used to be taken inside, on the depth axis, and
// converted to a NaN). Its remap gives it radius and angle 0.
TEST(ScanConvTable, LoungerOriginIsOutside)
{
    QuietStdout quiet;
    // 33 columns put index 16 in the middle; that column and row 0 are moved onto the origin
    // below.
    scan_conv sc(16, 48, 33, 40);
    sc.edit_sampling_us(0.77f, 1, 1540.0f, 48);
    sc.edit_mechanism(lounger, 5.0f, 40.0f, 20.0f, 4.0f, 0.0f);
    sc.edit_scanning(60.0f, 16, delta_theta_constant);
    sc.kernel_calculation();
    sc.x_vector[16] = 0.0f;
    sc.y_vector[0] = 0.0f;
    sc.fill_rtheta_matrices();
    sc.indicial_matrix_calculation();
    sc.weight_matrix_calculation();
    // An ASSERT stops at the first hit, so a listed origin is reported only once.
    for (int i = 0; i < sc.N_point_to_change; ++i)
        ASSERT_FALSE(sc.point_to_change_index[0][i] == 16 && sc.point_to_change_index[1][i] == 0);
    bool listed_outside = false;
    for (int i = 0; i < sc.N_out; ++i)
        listed_outside = listed_outside || (sc.out_index[0][i] == 16 && sc.out_index[1][i] == 0);
    EXPECT_TRUE(listed_outside);
    EXPECT_EQ(sc.rmatrix[16][0], 0.0f);
    EXPECT_EQ(sc.tmatrix[16][0], 0.0f);

    // A uniform frame of 2.0 is converted over every listed entry, 0 to N_point_to_change - 1
    // inclusive; every output pixel, listed or not, must then be finite.
    image<float> frame(16, 48);
    frame.reset(2.0f);
    image<float> out(33, 40);
    sc.partial_scan_conversion(frame, out, 0, sc.N_point_to_change - 1);
    for (int ix = 0; ix < 33; ++ix)
        for (int iy = 0; iy < 40; ++iy)
            ASSERT_TRUE(std::isfinite(out.data[ix][iy])) << ix << ", " << iy;
}

// ---------------------------------------------------------------------------
// Geometry truth: one bright sample lands where that sample physically is.

namespace {

// One setup for the parameterised tests below; li and ti are passed to edit_mechanism and are 0
// for the mechanisms other than lounger.
struct Geometry {
    const char* name;
    Mechanism mechanism;
    ScanningOption option;
    float li; // lounger arm
    float ti; // lounger tilt (degrees)
};

// Google Test finds this PrintTo by argument-dependent lookup, so a failing case is shown by its
// name instead of the struct's bytes.
void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

// 64 lines of 48 samples 1 mm apart (the lines are at most 1 mm apart where
// the samples lie), a 60-degree sector, 128 x 128 pixels.
const int geometry_lines = 64;
const int geometry_points = 48;

// kernel_calculation comes last so that the table is built from every edit made before it.
void set_up_geometry(scan_conv& sc, const Geometry& g)
{
    QuietStdout quiet;
    sc.edit_sampling_us(0.77f, 1, 1540.0f, geometry_points);
    sc.edit_mechanism(g.mechanism, 5.0f, 40.0f, 20.0f, g.li, g.ti);
    sc.edit_delay_mm(1.0f);
    sc.edit_scanning(60.0f, geometry_lines, g.option);
    sc.edit_depth(0.0f, 1000.0f);
    sc.kernel_calculation();
}

// Where sample k of line l lies in the image plane.
std::pair<double, double> sample_position(const scan_conv& sc, int l, int k)
{
    // Pure rotation reads its depths from row 0 of r_vector for every line; the other mechanisms
    // read the row of line l.
    const double theta = sc.thetai[l];
    const double depth = sc.mechanism == pure_rotation ? sc.r_vector[0][k] : sc.r_vector[l][k];
    if (sc.mechanism == lounger) {
        // The lounger's beam of angle theta leaves the depth-0 axis at
        // x0 - rtang / cos(theta) and runs towards -x for a positive angle.
        const double start = sc.x0 - sc.rtang / std::cos(theta);
        return {start - depth * std::sin(theta), depth * std::cos(theta)};
    }
    // Polar from the origin: a sample at depth 10 on the line at angle 0 lies at (0, 10).
    return {depth * std::sin(theta), depth * std::cos(theta)};
}

} // namespace

class ScanConvGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(ScanConvGeometry, BrightSampleLandsOnItsPosition)
{
    scan_conv sc(geometry_lines, geometry_points, 128, 128);
    set_up_geometry(sc, GetParam());
    // The row spacing serves as the position tolerance on both axes.
    const double pitch = sc.y_vector[1] - sc.y_vector[0];
    // More than 1000 listed pixels are required, so the sector covers a good part of the 128 x 128
    // grid before positions are compared.
    ASSERT_GT(sc.N_point_to_change, 1000);
    EXPECT_EQ(scan_table_fault(sc), "");

    // Pairs of (line, sample), spread over lines near both edges and the middle and over shallow
    // and deep samples.
    const std::vector<std::pair<int, int>> samples = {
        {10, 20}, {32, 30}, {50, 38}, {56, 12}, {8, 40}};
    for (const auto& s : samples) {
        image<float> frame(geometry_lines, geometry_points);
        frame.data[s.first][s.second] = 1.0f;
        image<float> out(128, 128);
        sc.image_scan_conversion(frame, out);
        int best_x = 0;
        int best_y = 0;
        // Strict > keeps the first of equal maxima, scanning by column then row.
        for (int ix = 0; ix < 128; ++ix)
            for (int iy = 0; iy < 128; ++iy)
                if (out.data[ix][iy] > out.data[best_x][best_y]) {
                    best_x = ix;
                    best_y = iy;
                }
        // The peak must keep over a quarter of the sample's value of 1, so a sample spread too
        // thin or lost fails here before its position is compared.
        ASSERT_GT(out.data[best_x][best_y], 0.25f)
            << GetParam().name << " line " << s.first << " sample " << s.second;
        const std::pair<double, double> p = sample_position(sc, s.first, s.second);
        EXPECT_LE(std::fabs(sc.x_vector[best_x] - p.first), pitch)
            << GetParam().name << " line " << s.first << " sample " << s.second;
        EXPECT_LE(std::fabs(sc.y_vector[best_y] - p.second), pitch)
            << GetParam().name << " line " << s.first << " sample " << s.second;
    }
}

TEST_P(ScanConvGeometry, UniformFrameFillsTheSector)
{
    scan_conv sc(geometry_lines, geometry_points, 128, 128);
    set_up_geometry(sc, GetParam());
    image<float> frame(geometry_lines, geometry_points);
    frame.reset(7.0f);
    image<float> out(128, 128);
    out.reset(-3.0f);
    sc.image_scan_conversion(frame, out);
    for (int i = 0; i < sc.N_point_to_change; ++i)
        EXPECT_NEAR(out.data[sc.point_to_change_index[0][i]][sc.point_to_change_index[1][i]], 7.0f,
                    1e-3f);
    // Outside pixels must keep exactly the -3 they were reset to, so the conversion writes only
    // listed pixels.
    for (int i = 0; i < sc.N_out; ++i)
        EXPECT_EQ(out.data[sc.out_index[0][i]][sc.out_index[1][i]], -3.0f);
}

// The name generator uses each Geometry's name, so test names read like pure_rotation_dx; Google
// Test accepts only letters, digits and underscores there, which all seven names keep to.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, ScanConvGeometry,
    testing::Values(Geometry{"pure_rotation", pure_rotation, delta_theta_constant, 0, 0},
                    Geometry{"pure_rotation_dx", pure_rotation, delta_x_constant, 0, 0},
                    Geometry{"linear_displacement", linear_displacement, delta_theta_constant, 0,
                             0},
                    Geometry{"linear_displacement_dx", linear_displacement, delta_x_constant, 0, 0},
                    Geometry{"lounger", lounger, delta_theta_constant, 4.0f, 0.0f},
                    Geometry{"lounger_tilted", lounger, delta_theta_constant, 4.0f, 5.0f},
                    Geometry{"lounger_tilted_dx", lounger, delta_x_constant, 4.0f, 5.0f}),
    [](const testing::TestParamInfo<Geometry>& info) { return std::string(info.param.name); });

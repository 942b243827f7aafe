// SPDX-License-Identifier: Apache-2.0
// Scan converter: the acquisition geometry of each mechanism. Mechanism and
// sector validation, the depth range every line reaches and its
// validation, and the angle and position of every line.
#include <math.h>

#include <ostream>

#include "echo_processing.h"
#include "scan/common.h"
#include "scan_conversion_float.h"

namespace echo_processing {

// Validates and applies a mechanism. A rejected moving mechanism changes no field. An accepted one
// sets every geometry parameter, zeroing those the mechanism lacks, before resizing through
// match_r_vector_rows.
void scan_conv::edit_mechanism(Mechanism m, float new_rb, float new_dx, float new_h0, float new_li,
                               float new_ti)
{
    // The cast to unsigned turns a negative value into a large one, so this single compare rejects
    // anything outside 0..2.
    if (static_cast<unsigned int>(m) > 2u) {
        message_stream()
            << "Warning mechanism must be in [0;2], taking default value 0 (pure rotation)"
            << std::endl;
        m = pure_rotation;
    }
    // The chart of the two moving mechanisms needs a height and a travel.
    if (m != pure_rotation && (new_h0 == 0.0f || new_dx == 0.0f)) {
        message_stream() << "Warning h0 and dx can't be equal to 0 for "
                         << (m == linear_displacement ? "linear displacement" : "lounger")
                         << ", no changement of mechanism" << std::endl;
        return;
    }
    // What a mechanism does not have is zero: the chart (dx, h0) for pure
    // rotation, the arm and its tilt (li, ti, rtang) but for the lounger.
    const bool chart = m != pure_rotation;
    const bool arm = m == lounger;
    rb = new_rb;
    dx = chart ? new_dx : 0.0f;
    h0 = chart ? new_h0 : 0.0f;
    li = arm ? new_li : 0.0f;
    ti = arm ? new_ti : 0.0f;
    // The tilt is converted to radians through double, so ti = 30 gives about 0.5236; the
    // trigonometry below and in edit_scanning uses this radian copy.
    ti_rd = arm ? static_cast<float>(static_cast<double>(new_ti) * scan::pi_d / 180.0) : 0.0f;
    // The arm's tangential offset is cos(ti) * (li - rb * tan(ti)). For example, li = 10, rb = 0,
    // ti = 0 gives rtang = 10.
    rtang = arm ? cosf(ti_rd) * (new_li - new_rb * tanf(ti_rd)) : 0.0f;
    // The value is reset here; edit_scanning sets it again for the lounger once the sector is
    // known.
    x0 = 0.0f;
    mechanism = m;
    if (arm && new_rb == 0.0f)
        message_stream()
            << "Warning, rb = 0 for lounger, the depths of the lines are taken positive"
            << std::endl;
    match_r_vector_rows();
}

// The sector is normalised in this order: sign, then turns, then zero, then the mechanism's limit.
// So -30 becomes 30, 400 becomes 40, and 720 becomes 0 and then 60.
void scan_conv::edit_scanning(float s, int n, ScanningOption option)
{
    scanning_option = option;
    edit_Nline(n);

    bool zero_sector = false;
    if (s < 0.0f) {
        message_stream() << "Warning, sector can't be negative, we take " << static_cast<double>(-s)
                         << " instead of " << static_cast<double>(s) << std::endl;
        s = -s;
    } else if (s == 0.0f) {
        zero_sector = true;
    }
    if (!zero_sector && s > 360.0f) {
        const float reduced = static_cast<float>(fmod(static_cast<double>(s), 360.0));
        message_stream()
            << "Warning, sector can't be superior to one turn, taking modulo 360 value: "
            << static_cast<double>(reduced) << " instead of " << static_cast<double>(s)
            << std::endl;
        s = reduced;
        // A whole number of turns leaves no sector at all: same as a zero one.
        zero_sector = (s == 0.0f);
    }
    if (zero_sector) {
        message_stream()
            << "Warning, sector can't be equal to zero, we take 60\u00b0 as default sector"
            << " instead of " << static_cast<double>(s) << std::endl;
        s = 60.0f;
    }

    // The total swept angle depends on the mechanism. Pure rotation covers a full turn. The moving
    // mechanisms cover twice atan(dx / 2 / h0), and the lounger subtracts its tilt from each half.
    // For example, dx = 2 * h0 gives atan(1) twice, which is 90 degrees.
    if (mechanism == pure_rotation) {
        total_sector = 360.0f;
        total_sector_rad = static_cast<float>(2.0 * scan::pi_d);
    } else if (mechanism == linear_displacement || mechanism == lounger) {
        float a = atanf(0.5f * dx / h0);
        if (mechanism == lounger)
            a = a - fabsf(ti_rd);
        total_sector_rad = a + a;
        total_sector =
            static_cast<float>(static_cast<double>(total_sector_rad * 180.0f) / scan::pi_d);
    } else {
        // With an unknown mechanism, total_sector keeps its previous value, and the clamp below
        // uses it.
        message_stream() << "Warning, mechanism type " << static_cast<int>(mechanism)
                         << "not implement yet" << std::endl;
    }

    if (s > total_sector) {
        message_stream()
            << "Warning, sector exceed total sector swept by the mechanism, take maximum "
               "value: "
            << static_cast<double>(total_sector) << std::endl;
        s = total_sector;
    }
    sector = s;
    sector_rad = static_cast<float>(static_cast<double>(s) * scan::pi_d / 180.0);
    // x0 is the arm offset divided by the cosine of the half sector, taken from the clamped
    // sector.
    if (mechanism == lounger)
        x0 = rtang / cosf(0.5f * sector_rad);
}

// Line positions and depth limits are recomputed first, so the request is judged against the
// current geometry. A request disjoint from [Rmin, Rmax] is replaced by the limits pulled 0.1%
// inward. For example, with limits 20..100, asking for 10..50 gives R0 = 20.02 and Rf = 50.
void scan_conv::edit_depth(float R0_in, float Rf_in)
{
    calcul_transducer_position();
    calcul_maximum_depth();

    float R0_candidate;
    float Rf_candidate;
    if (Rmin > Rf_in || R0_in > Rmax) {
        message_stream() << "Warning, you asked for a scan from " << static_cast<double>(R0_in)
                         << " to " << static_cast<double>(Rf_in)
                         << "whereas limit scan depth is from " << static_cast<double>(Rmin)
                         << " to " << static_cast<double>(Rmax)
                         << "... Verify your settings, limit scan depth is taken for calculation."
                         << std::endl;
        R0_candidate = 1.001f * Rmin;
        Rf_candidate = 0.999f * Rmax;
    } else if (Rmin > R0_in) {
        message_stream() << "Warning, R0 is toos small, taking " << static_cast<double>(Rmin)
                         << std::endl;
        R0_candidate = 1.001f * Rmin;
        Rf_candidate = Rf_in;
    } else {
        R0_candidate = R0_in;
        Rf_candidate = Rf_in;
    }
    R0 = R0_candidate;
    if (R0_candidate > Rf_candidate) {
        message_stream() << "Warning, Rf can't be smaller than R0, taking "
                         << static_cast<double>(10.0f + Rmin) << std::endl;
        // An Rf below R0 is replaced by R0 + 10, and then it still goes through the Rmax check.
        Rf_candidate = 10.0f + R0;
    }
    if (Rf_candidate > Rmax) {
        message_stream() << "Warning, Rf is too high, taking " << static_cast<double>(Rmax)
                         << std::endl;
        Rf = 0.999f * Rmax;
    } else {
        Rf = Rf_candidate;
    }
}

// Computes the line angles across the sector and then each line's transducer position and depth
// offset. The N - 1 divisions require at least two lines.
void scan_conv::calcul_transducer_position()
{
    const int N = Nline;
    const float half = 0.5f * sector_rad;

    // The end angles are set exactly and the inner ones are spaced equally. For example, a 60
    // degree sector over 3 lines gives -30, 0 and 30 degrees.
    if (scanning_option == delta_theta_constant) {
        thetai[0] = (-sector_rad) * 0.5f;
        thetai[N - 1] = 0.5f * sector_rad;
        for (int l = 1; l < N - 1; ++l)
            thetai[l] = thetai[l - 1] + sector_rad / static_cast<float>(N - 1);
        if (mechanism == pure_rotation)
            message_stream() << std::endl;
    } else if (scanning_option == delta_x_constant) {
        // Lines are spaced by equal steps of tangent, which means equal lateral distance on a flat
        // plane. For a 90 degree sector and 3 lines, t = 1 and step = 1, so the middle line is
        // atan(0) = 0.
        if (mechanism == pure_rotation) {
            thetai[0] = (-sector_rad) * 0.5f;
            thetai[N - 1] = 0.5f * sector_rad;
            const float t = tanf(half);
            const float step = (t + t) / static_cast<float>(N - 1);
            float x = -t;
            for (int l = 1; l < N - 1; ++l) {
                x = x + step;
                thetai[l] = atanf(x);
            }
        } else if (mechanism == linear_displacement) {
            thetai[0] = (-sector_rad) * 0.5f;
            thetai[N - 1] = 0.5f * sector_rad;
            // Scaling x by h0 and dividing it back out yields the same angles as pure rotation;
            // only rounding differs.
            const float step = tanf(half) * (h0 + h0) / static_cast<float>(N - 1);
            float x = h0 * tanf(-half);
            for (int l = 1; l < N - 1; ++l) {
                x = x + step;
                thetai[l] = atanf(x / h0);
            }
        } else if (mechanism == lounger) {
            // The lounger's angles are the sector shifted by minus the tilt, with equal tangent
            // steps between the shifted ends.
            thetai[0] = (-sector_rad) * 0.5f - ti_rd;
            thetai[N - 1] = 0.5f * sector_rad - ti_rd;
            const float step =
                (tanf(thetai[N - 1]) - tanf(thetai[0])) * h0 / static_cast<float>(N - 1);
            float x = tanf(thetai[0]) * h0;
            for (int l = 1; l < N - 1; ++l) {
                x = x + step;
                thetai[l] = atanf(x / h0);
            }
        }
    }

    // Under pure rotation the transducer lies on a circle of radius rb, so each depth offset ri is
    // rb itself.
    if (mechanism == pure_rotation) {
        for (int l = 0; l < N; ++l) {
            const float theta = thetai[l];
            ri[l] = rb;
            xi[l] = sinf(theta) * (-rb);
            yi[l] = cosf(theta) * rb;
        }
    } else if (mechanism == linear_displacement) {
        // The transducer moves along the line y = rb, and ri is its distance from the origin.
        for (int l = 0; l < N; ++l) {
            const float theta = thetai[l];
            xi[l] = tanf(theta) * (-rb);
            yi[l] = rb;
            ri[l] = sqrtf(xi[l] * xi[l] + rb * rb);
        }
    } else if (mechanism == lounger) {
        for (int l = 0; l < N; ++l) {
            // Each line's arm point (li, rb) is rotated by the line angle minus the tilt. xi is
            // then shifted by rtang / cos(theta), and ri is that point's distance, carrying the
            // sign of rb.
            const float a = thetai[l] - ti_rd;
            float s;
            float c;
            sincosf(a, &s, &c);
            xi[l] = li * c - rb * s;
            yi[l] = c * rb + s * li;
        }
        // rb = 0 has no sign: the depths are then taken positive.
        const float sign = (rb == 0.0f) ? 1.0f : rb / fabsf(rb);
        for (int l = 0; l < N; ++l) {
            xi[l] = xi[l] - rtang / cosf(thetai[l]);
            ri[l] = sign * sqrtf(xi[l] * xi[l] + yi[l] * yi[l]);
        }
    }
}

// The message prints the limits as they were before this update. For moving mechanisms, Rmin comes
// from the largest ri and Rmax from the smallest, so every line reaches the whole range. An
// unknown mechanism leaves both unchanged.
void scan_conv::calcul_maximum_depth()
{
    message_stream()
        << "(scan::conv::calcul_maximum_depth()) Scan conversion edit depth, asked: Rmin = "
        << static_cast<double>(Rmin) << ", Rmax = " << static_cast<double>(Rmax)
        << " and dr = " << static_cast<double>(dr) << std::endl;
    if (mechanism == pure_rotation) {
        const float s = delay_mm + rb;
        Rmin = (s < 0.0f) ? 0.0f : s;
        // For example, Npoint = 101, dr = 0.5, delay_mm = 2 and rb = 10 give Rmin = 12 and Rmax =
        // 62.
        Rmax = ((static_cast<float>(Npoint - 1) * dr) + delay_mm) + rb;
    } else if (mechanism == linear_displacement || mechanism == lounger) {
        // The deepest first sample and the shallowest last sample.
        const float s = vector_max(ri) + delay_mm;
        Rmin = (s < 0.0f) ? 0.0f : s;
        Rmax = vector_min(ri) + ((static_cast<float>(Npoint - 1) * dr) + delay_mm);
    }
}

// As a side effect, this also refreshes thetai, xi, yi, ri, Rmin and Rmax.
void scan_conv::get_maximum_depth(float& Rmin_out, float& Rmax_out)
{
    calcul_transducer_position();
    calcul_maximum_depth();
    Rmin_out = Rmin;
    Rmax_out = Rmax;
}

// Reads the first Nline entries, so v must hold at least one.
float scan_conv::vector_min(float* v)
{
    float m = v[0];
    for (int l = 1; l < Nline; ++l)
        if (v[l] < m)
            m = v[l];
    return m;
}

float scan_conv::vector_max(float* v)
{
    float m = v[0];
    for (int l = 1; l < Nline; ++l)
        if (v[l] > m)
            m = v[l];
    return m;
}

} // namespace echo_processing

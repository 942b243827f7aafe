// SPDX-License-Identifier: Apache-2.0
// Scan converter: the parameter and per-line reports on the message stream,
// and the text dumps of the internal image and the polar maps.
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "echo_processing.h"
#include "scan_conversion_float.h"

namespace echo_processing {

namespace {

// Builds the text that describes the scan converter. Three helpers map the mechanism, scanning
// option and interpolation kind to labels, and any unlisted value gives an empty label. print
// writes every parameter to the message stream, one per line. print_position lists the per-line
// positions and the angle steps between lines. save_matrix writes an Nx by Ny float matrix as
// text, and the save_ functions pass it the output image or one of the two polar maps.
const char* mechanism_text(Mechanism m)
{
    switch (m) {
    case pure_rotation: return "pure rotation";
    case linear_displacement: return "linear displacement chart";
    case lounger: return "lounger";
    }
    return "";
}

const char* scanning_text(ScanningOption o)
{
    switch (o) {
    case delta_theta_constant: return "delta theta constant";
    case delta_x_constant: return "delat x constant (equivalent to constant deplacement of chart)";
    }
    return "";
}

// interpolation_type is a plain int, so it is compared against bilinear and distance_weight rather
// than switched over an enum; any other number prints no name.
const char* interpolation_text(int kind)
{
    if (kind == bilinear)
        return "bilinear interpolation";
    if (kind == distance_weight)
        return "distance/weight interpolation";
    return "";
}

} // namespace

void scan_conv::print()
{
    std::ostream& o = message_stream();
    o << "scan conversion parameters:" << std::endl;
    o << "Nline = " << Nline << std::endl;
    o << "Npoint = " << Npoint << std::endl;
    o << "Nx = " << Nx << std::endl;
    o << "Ny = " << Ny << std::endl;
    o << "error = " << error << std::endl;
    o << "interpolation_type: " << interpolation_text(interpolation_type) << std::endl;
    o << "R0 = " << static_cast<double>(R0) << std::endl;
    o << "Rf = " << static_cast<double>(Rf) << std::endl;
    o << "Rmin = " << static_cast<double>(Rmin) << std::endl;
    o << "Rmax = " << static_cast<double>(Rmax) << std::endl;
    o << "mechanism type: " << mechanism_text(mechanism) << std::endl;
    o << "scanning option: " << scanning_text(scanning_option) << std::endl;
    o << "rb = " << static_cast<double>(rb) << std::endl;
    o << "sector (degree) = " << static_cast<double>(sector) << std::endl;
    o << "sector (rad) = " << static_cast<double>(sector_rad) << std::endl;
    o << "total sector (degree) = " << static_cast<double>(total_sector) << std::endl;
    o << "total sector (rad) = " << static_cast<double>(total_sector_rad) << std::endl;
    o << "dx (total displacement of the chart) = " << static_cast<double>(dx) << std::endl;
    o << "h0 = " << static_cast<double>(h0) << std::endl;
    o << "li = " << static_cast<double>(li) << std::endl;
    o << "ti = " << static_cast<double>(ti) << std::endl;
    o << "ti_rd = " << static_cast<double>(ti_rd) << " rad" << std::endl;
    o << "rtang = " << static_cast<double>(rtang) << std::endl;
    o << "x0 = " << static_cast<double>(x0) << std::endl;
    o << "decimation = " << decimation << std::endl;
    o << "sampling rate = " << static_cast<double>(sampling_rate) << " MHz" << std::endl;
    o << "true sampling rate = " << static_cast<double>(true_sampling_rate) << " MHz" << std::endl;
    o << "speed of sound = " << static_cast<double>(speed_of_sound) << " m.s^{-1}" << std::endl;
    o << "dr (sampling depth) = " << static_cast<double>(dr) << " mm" << std::endl;
    o << "delay (us) = " << static_cast<double>(delay_us) << std::endl;
    o << "delay (mm) = " << static_cast<double>(delay_mm) << std::endl;
    o << "N point to change = " << N_point_to_change << std::endl;
    o << "N out = " << N_out << std::endl;
}

void scan_conv::print_position()
{
    std::ostream& o = message_stream();
    // Each array passed here must hold at least Nline floats, because the lambda prints entries 0
    // to Nline - 1, each followed by a space.
    const auto print_values = [this, &o](const char* label, const float* v) {
        o << label;
        for (int l = 0; l < Nline; ++l)
            o << static_cast<double>(v[l]) << " ";
        o << std::endl;
    };
    print_values("xi: ", xi);
    print_values("yi: ", yi);
    print_values("ri: ", ri);
    print_values("thetai: ", thetai);
    // These are the steps between neighbouring line angles, so there are Nline - 1 of them. With
    // Nline 4 it prints thetai[1]-thetai[0], thetai[2]-thetai[1] and thetai[3]-thetai[2]; with
    // Nline 1 or less only the label is printed.
    o << "dthetai: ";
    for (int l = 1; l < Nline; ++l)
        o << static_cast<double>(thetai[l] - thetai[l - 1]) << " ";
    o << std::endl;
}

void scan_conv::save_matrix(float** m, const std::string& name) const
{
    // trunc empties an existing file of that name before writing.
    std::ofstream file(name.c_str(), std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
        message_stream() << "Error opening file " << name << " to write line<T>" << std::endl;
        // Failing to open the file ends the whole process with status 1 instead of returning to
        // the caller.
        std::exit(1);
    }
    // Each ix becomes one text line of Ny values with a trailing space, so m must have at least Nx
    // rows of Ny floats.
    for (int ix = 0; ix < Nx; ++ix) {
        for (int iy = 0; iy < Ny; ++iy)
            file << static_cast<double>(m[ix][iy]) << " ";
        file << std::endl;
    }
    file.close();
}

// The file name is taken by value and handed on to save_matrix, which writes image_out with the
// same Nx by Ny layout as the polar maps.
void scan_conv::save_image(std::string name) { save_matrix(image_out, name); }

void scan_conv::save_rmatrix(std::string name) { save_matrix(rmatrix, name); }

void scan_conv::save_tmatrix(std::string name) { save_matrix(tmatrix, name); }

} // namespace echo_processing

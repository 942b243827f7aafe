// SPDX-License-Identifier: Apache-2.0
// The display path of a scanner, end to end, with this library:
//
//   echo lines -> gain curve -> rectification -> decibels      (line processing)
//              -> gray levels -> 3x3 filter -> scan conversion (image processing)
//              -> 8-bit gray PNG
//
// The frame is either a synthetic sector frame of a known phantom (point
// targets, a cyst, a bright disc, speckle and depth attenuation; fixed seed,
// so the picture is the same on every run) or a raw frame of float32 samples
// read from a file: line after line, each line its samples in depth order,
// in the machine's byte order.
//
// The gray levels come out as image<int>; the filter and the scan conversion
// work on image<float>, so the levels are converted to float in between (they
// are small integers, exact in float).
//
// Output files (the PNG, and the raw frame of --save-frame) are written by
// safe_output.h: a regular file is replaced whole through a temporary file
// next to it, a symbolic link is followed, a device or a FIFO is written in
// place, and anything else is refused. Two names for one file (--save-frame
// and --output, or --input and --output; through links or other spellings)
// are refused as a usage error.
//
// Bad options, a raw file of the wrong size or an output that cannot be
// written end the program with a message on standard error and a non-zero
// status (2 for a usage error, 1 for anything else). A picture that shows
// nothing (no pixel in the imaged sector, or one gray level over the whole
// sector) is still written, with a warning on standard error.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "SigProc1D.h"
#include "SigProc2D.h"
#include "echo_processing.h"
#include "echo_processing_version.h"
#include "instruction_set.h"
#include "safe_output.h"

namespace {

const char* const program = "display_chain";

// A problem with the command line (status 2) or with the data or files
// (status 1).
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct run_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

const char* const usage_text =
    "usage: display_chain [options]\n"
    "\n"
    "Runs the whole display chain of the echo processing library on a frame and\n"
    "writes the picture as an 8-bit gray PNG.\n"
    "\n"
    "  --input FILE      raw frame of float32 samples, line after line (needs\n"
    "                    --lines and --samples); default: a synthetic phantom\n"
    "  --lines N         acquisition lines, 2 to 4096 (default 128)\n"
    "  --samples N       samples per line, 2 to 65536 (default 1024)\n"
    "  --output FILE     PNG to write (default display_chain.png): a regular file\n"
    "                    is replaced whole through a temporary file next to it,\n"
    "                    not rewritten in place: the new file keeps the old one's\n"
    "                    permissions, but other hard links to the old file keep\n"
    "                    the old content; a symbolic link is followed and the\n"
    "                    file it ends at is replaced the same way; a character\n"
    "                    device or a FIFO (/dev/null, /dev/stdout, a named pipe)\n"
    "                    is written directly\n"
    "  --width N         picture width in pixels, 2 to 4096 (default 360)\n"
    "  --height N        picture height in pixels, 2 to 4096 (default 300)\n"
    "  --sector DEG      imaged sector in degrees, above 0 up to 170 (default 60)\n"
    "  --radius MM       rotation axis to transducer, 0 to 500 mm (default 20)\n"
    "  --sampling MHZ    sampling rate, above 0 up to 1000 MHz (default 10)\n"
    "  --gain DB,DB,...  gain curve over depth in dB, 1 to 64 points, each\n"
    "                    -100 to 100 (default 0,8,16,24,32)\n"
    "  --range DB        dynamic range shown, above 0 up to 200 dB (default 60)\n"
    "  --filter KIND     smooth, median or none (default smooth)\n"
    "  --threads N       threads of each processing stage: the calling thread and\n"
    "                    N - 1 workers, 1 to 64 (default 4; the picture does not\n"
    "                    depend on it)\n"
    "  --save-frame FILE also write the synthetic frame as a raw float32 file\n"
    "                    (written like --output, and not the same file)\n"
    "  --verbose         show the library's own report lines\n"
    "  --help            show this text\n";

constexpr float speed_of_sound = 1540.0f; // m/s
constexpr float pi = 3.14159265358979f;
constexpr int max_frame_samples = 1 << 24;

struct options {
    std::string input;
    std::string output = "display_chain.png";
    std::string save_frame;
    int lines = 128;
    int samples = 1024;
    bool lines_given = false;
    bool samples_given = false;
    int width = 360;
    int height = 300;
    float sector = 60.0f;
    float radius = 20.0f;
    float sampling = 10.0f;
    std::vector<float> gain_db = {0.0f, 8.0f, 16.0f, 24.0f, 32.0f};
    float range = 60.0f;
    std::string filter = "smooth";
    int threads = 4;
    bool verbose = false;
    bool help = false;
};

int parse_int(const std::string& option, const std::string& text, int low, int high)
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        throw usage_error(option + " must be an integer from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not \"" + text + "\"");
    return static_cast<int>(v);
}

// A finite number in (low, high], or [low, high] when low_included.
float parse_float(const std::string& option, const std::string& text, float low, float high,
                  bool low_included)
{
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    const bool above_low = low_included ? v >= low : v > low;
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || !above_low || v > high) {
        std::ostringstream os;
        os << option << " must be a number " << (low_included ? "from " : "above ") << low
           << " up to " << high << ", not \"" << text << "\"";
        throw usage_error(os.str());
    }
    return v;
}

options parse_options(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            o.help = true;
            continue;
        }
        if (option == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (option.rfind("--", 0) != 0)
            throw usage_error("unexpected argument \"" + option + "\"");
        static const char* const with_value[] = {
            "--input",  "--lines",  "--samples", "--output",    "--width",
            "--height", "--sector", "--radius",  "--sampling",  "--gain",
            "--range",  "--filter", "--threads", "--save-frame"};
        if (std::find_if(std::begin(with_value), std::end(with_value),
                         [&](const char* o) { return option == o; }) == std::end(with_value))
            throw usage_error("unknown option " + option);
        if (i + 1 >= argc)
            throw usage_error(option + " needs a value");
        const std::string value = argv[++i];
        // An empty name is a mistake (a script's unset variable), never "no
        // file".
        if (value.empty() &&
            (option == "--input" || option == "--output" || option == "--save-frame"))
            throw usage_error(option + " must name a file");
        if (option == "--input") {
            o.input = value;
        } else if (option == "--output") {
            o.output = value;
        } else if (option == "--save-frame") {
            o.save_frame = value;
        } else if (option == "--lines") {
            o.lines = parse_int(option, value, 2, 4096);
            o.lines_given = true;
        } else if (option == "--samples") {
            o.samples = parse_int(option, value, 2, 65536);
            o.samples_given = true;
        } else if (option == "--width") {
            o.width = parse_int(option, value, 2, 4096);
        } else if (option == "--height") {
            o.height = parse_int(option, value, 2, 4096);
        } else if (option == "--threads") {
            o.threads = parse_int(option, value, 1, 64);
        } else if (option == "--sector") {
            o.sector = parse_float(option, value, 0.0f, 170.0f, false);
        } else if (option == "--radius") {
            o.radius = parse_float(option, value, 0.0f, 500.0f, true);
        } else if (option == "--sampling") {
            o.sampling = parse_float(option, value, 0.0f, 1000.0f, false);
        } else if (option == "--range") {
            o.range = parse_float(option, value, 0.0f, 200.0f, false);
        } else if (option == "--filter") {
            if (value != "smooth" && value != "median" && value != "none")
                throw usage_error("--filter must be smooth, median or none, not \"" + value + "\"");
            o.filter = value;
        } else if (option == "--gain") {
            o.gain_db.clear();
            std::string item;
            std::istringstream list(value);
            while (std::getline(list, item, ','))
                o.gain_db.push_back(parse_float("--gain", item, -100.0f, 100.0f, true));
            if (o.gain_db.empty() || o.gain_db.size() > 64 || value.back() == ',')
                throw usage_error("--gain must be 1 to 64 comma-separated numbers of dB, not \"" +
                                  value + "\"");
        }
    }
    if (o.help)
        return o;
    if (!o.input.empty() && !(o.lines_given && o.samples_given))
        throw usage_error("--input needs --lines and --samples: the size of the frame in the file");
    if (!o.input.empty() && !o.save_frame.empty())
        throw usage_error("--save-frame writes the synthetic frame; it cannot go with --input");
    if (static_cast<long long>(o.lines) * o.samples > max_frame_samples)
        throw usage_error("a frame of " + std::to_string(o.lines) + " lines of " +
                          std::to_string(o.samples) + " samples is too large (at most " +
                          std::to_string(max_frame_samples) + " samples)");
    return o;
}

// Acquisition geometry of a pure-rotation sector probe with equal angle steps.
struct sector_geometry {
    int lines;
    int samples;
    float sector_deg;
    float radius_mm; // depth of the first sample
    float dr_mm;     // depth step between two samples

    float angle(int l) const // radians, line 0 on the left
    {
        const float sector = sector_deg * pi / 180.0f;
        return -0.5f * sector + sector * static_cast<float>(l) / static_cast<float>(lines - 1);
    }
    float depth(int k) const { return radius_mm + dr_mm * static_cast<float>(k); }
};

// A frame held line after line: sample k of line l is data[l * samples + k].
struct echo_frame {
    int lines = 0;
    int samples = 0;
    std::vector<float> data;
};

// Synthetic sector frame. The phantom is placed relative to the imaged area
// (angle as a fraction of the half sector, depth as a fraction of the depth
// span), so it stays in view whatever the geometry.
echo_frame make_phantom(const sector_geometry& g)
{
    const int L = g.lines;
    const int S = g.samples;
    std::mt19937 random(20240611u); // the engine's sequence is fixed by the standard
    auto uniform = [&random]() { return static_cast<float>(random() >> 8) * (1.0f / 16777216.0f); };

    const float half = 0.5f * g.sector_deg * pi / 180.0f;
    const float span = g.dr_mm * static_cast<float>(S - 1);
    auto cartesian = [&](float angle_fraction, float depth_fraction, float& x, float& y) {
        const float a = angle_fraction * half;
        const float r = g.radius_mm + depth_fraction * span;
        x = r * std::sin(a);
        y = r * std::cos(a);
    };
    struct disc {
        float angle_fraction, depth_fraction, radius_fraction, reflectivity;
    };
    const disc discs[] = {
        {-0.40f, 0.55f, 0.09f, 0.02f}, // cyst: almost no echo inside
        {0.30f, 0.30f, 0.06f, 2.5f},   // bright disc
    };
    struct point {
        float angle_fraction, depth_fraction;
    };
    const point points[] = {{0.55f, 0.20f},  {0.55f, 0.40f},  {0.55f, 0.60f}, {0.55f, 0.80f},
                            {-0.70f, 0.22f}, {-0.45f, 0.22f}, {-0.20f, 0.22f}};
    const float point_reflectivity = 120.0f;

    // Reflectivity: speckle (a sum of three uniforms: zero mean, bell-shaped),
    // scaled inside the discs.
    constexpr int disc_count = sizeof discs / sizeof discs[0];
    float disc_x[disc_count], disc_y[disc_count], disc_radius[disc_count];
    for (int d = 0; d < disc_count; ++d) {
        cartesian(discs[d].angle_fraction, discs[d].depth_fraction, disc_x[d], disc_y[d]);
        disc_radius[d] = discs[d].radius_fraction * span;
    }
    std::vector<float> reflectivity(static_cast<size_t>(L) * S);
    for (int l = 0; l < L; ++l) {
        const float a = g.angle(l);
        const float sin_a = std::sin(a);
        const float cos_a = std::cos(a);
        for (int k = 0; k < S; ++k) {
            const float r = g.depth(k);
            const float x = r * sin_a;
            const float y = r * cos_a;
            float v = uniform() + uniform() + uniform() - 1.5f;
            for (int d = 0; d < disc_count; ++d) {
                const float dx = x - disc_x[d];
                const float dy = y - disc_y[d];
                if (dx * dx + dy * dy < disc_radius[d] * disc_radius[d])
                    v *= discs[d].reflectivity;
            }
            reflectivity[static_cast<size_t>(l) * S + k] = v;
        }
    }
    for (const point& p : points) {
        const int l = static_cast<int>(std::lround((p.angle_fraction + 1.0f) * 0.5f * (L - 1)));
        const int k = static_cast<int>(std::lround(p.depth_fraction * (S - 1)));
        reflectivity[static_cast<size_t>(l) * S + k] += point_reflectivity;
    }

    // Echo: the reflectivity convolved in depth with the transmitted pulse (a
    // Gaussian-windowed cosine) and across lines with the beam profile, then
    // attenuated with depth (32 dB over the depth span).
    const int half_pulse = 7;
    std::vector<float> pulse(2 * half_pulse + 1);
    for (int j = -half_pulse; j <= half_pulse; ++j) {
        const float t = static_cast<float>(j);
        pulse[j + half_pulse] = std::exp(-(t / 2.5f) * (t / 2.5f)) * std::cos(2.0f * pi * 0.3f * t);
    }
    std::vector<float> axial(reflectivity.size(), 0.0f);
    for (int l = 0; l < L; ++l) {
        const float* in = &reflectivity[static_cast<size_t>(l) * S];
        float* out = &axial[static_cast<size_t>(l) * S];
        for (int k = 0; k < S; ++k) {
            float s = 0.0f;
            for (int j = -half_pulse; j <= half_pulse; ++j)
                if (k - j >= 0 && k - j < S)
                    s += pulse[j + half_pulse] * in[k - j];
            out[k] = s;
        }
    }
    echo_frame f;
    f.lines = L;
    f.samples = S;
    f.data.assign(reflectivity.size(), 0.0f);
    const int half_beam = 2;
    const float beam[2 * half_beam + 1] = {1.0f / 9, 2.0f / 9, 3.0f / 9, 2.0f / 9, 1.0f / 9};
    const float amplitude = 1000.0f;
    std::vector<float> attenuation(static_cast<size_t>(S));
    for (int k = 0; k < S; ++k) {
        const float depth_fraction = static_cast<float>(k) / static_cast<float>(S - 1);
        attenuation[static_cast<size_t>(k)] = std::pow(10.0f, -32.0f * depth_fraction / 20.0f);
    }
    for (int l = 0; l < L; ++l) {
        for (int k = 0; k < S; ++k) {
            float s = 0.0f;
            for (int b = -half_beam; b <= half_beam; ++b) {
                const int m = std::clamp(l + b, 0, L - 1);
                s += beam[b + half_beam] * axial[static_cast<size_t>(m) * S + k];
            }
            f.data[static_cast<size_t>(l) * S + k] =
                amplitude * attenuation[static_cast<size_t>(k)] * s;
        }
    }
    return f;
}

// Closes a file descriptor on every way out of a scope.
struct fd_closer {
    int fd;
    ~fd_closer() { close(fd); }
};

echo_frame read_raw_frame(const std::string& path, int lines, int samples)
{
    // Not blocking: a FIFO must not wait for a writer only to be refused.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw run_error("cannot open " + path + ": " + std::strerror(errno));
    const fd_closer closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw run_error("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw run_error("cannot read " + path + ": it is " + safe_output::file_kind(st.st_mode) +
                        ", not a regular file");
    const long long expected = static_cast<long long>(lines) * samples * sizeof(float);
    if (st.st_size != expected)
        throw run_error(path + " holds " + std::to_string(st.st_size) + " bytes, but " +
                        std::to_string(lines) + " lines of " + std::to_string(samples) +
                        " float32 samples need " + std::to_string(expected) + " bytes");
    echo_frame f;
    f.lines = lines;
    f.samples = samples;
    f.data.resize(static_cast<size_t>(lines) * samples);
    char* to = reinterpret_cast<char*>(f.data.data());
    size_t left = static_cast<size_t>(expected);
    while (left > 0) {
        const ssize_t n = read(fd, to, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw run_error("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0)
            throw run_error("cannot read " + path + ": it ended before its size");
        to += n;
        left -= static_cast<size_t>(n);
    }
    return f;
}

void write_png(const std::string& path, const std::vector<safe_output::other_file>& others,
               int width, int height, const std::vector<unsigned char>& gray)
{
    safe_output::write_output(path, "--output", others, [&](FILE* file) -> std::string {
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        png.width = static_cast<png_uint_32>(width);
        png.height = static_cast<png_uint_32>(height);
        png.format = PNG_FORMAT_GRAY;
        // Encoded in memory first, so that a failed write reports the
        // system's reason.
        std::vector<unsigned char> encoded(PNG_IMAGE_PNG_SIZE_MAX(png));
        png_alloc_size_t size = encoded.size();
        if (png_image_write_to_memory(&png, encoded.data(), &size, 0, gray.data(), width,
                                      nullptr) == 0)
            return std::string("encoding the picture failed: ") + png.message;
        if (std::fwrite(encoded.data(), 1, size, file) != size)
            return std::string("writing the data failed: ") + std::strerror(errno);
        return {};
    });
}

void write_raw(const std::string& path, const std::vector<safe_output::other_file>& others,
               const echo_frame& f)
{
    safe_output::write_output(path, "--save-frame", others, [&](FILE* file) -> std::string {
        if (std::fwrite(f.data.data(), sizeof(float), f.data.size(), file) != f.data.size())
            return std::string("writing the data failed: ") + std::strerror(errno);
        return {};
    });
}

// Collects the library's report and warning lines while alive, so that the
// program's own summary stays readable.
class captured_library_messages {
public:
    captured_library_messages() : previous_(echo_processing::set_message_stream(&text_)) {}
    ~captured_library_messages() { release(); }
    captured_library_messages(const captured_library_messages&) = delete;
    captured_library_messages& operator=(const captured_library_messages&) = delete;
    std::string release()
    {
        if (previous_ != nullptr) {
            echo_processing::set_message_stream(previous_);
            previous_ = nullptr;
        }
        return text_.str();
    }

private:
    std::ostringstream text_;
    std::ostream* previous_;
};

// Why no sample of a frame gives a finite level in decibels.
std::string why_no_echo(const echo_frame& frame)
{
    bool zero = false, infinite = false, not_a_number = false, out_of_range = false;
    for (const float v : frame.data) {
        if (v == 0.0f)
            zero = true;
        else if (std::isinf(v))
            infinite = true;
        else if (std::isnan(v))
            not_a_number = true;
        else
            out_of_range = true; // the gain curve took it to 0 or to infinity
    }
    std::vector<std::string> kinds;
    if (zero)
        kinds.push_back("0");
    if (infinite)
        kinds.push_back("infinite");
    if (not_a_number)
        kinds.push_back("not a number");
    if (out_of_range)
        kinds.push_back("taken out of the float range by the gain curve");
    std::string text = "every sample is " + kinds[0];
    for (size_t i = 1; i < kinds.size(); ++i)
        text += (i + 1 < kinds.size() ? ", " : " or ") + kinds[i];
    return text;
}

struct chain_result {
    std::vector<unsigned char> gray; // height rows of width pixels
    int in_sector = 0;               // pixels of the picture in the imaged sector
    int sector_level = -1;           // their gray level when they all share one
    float peak_db = 0.0f;
    float r0 = 0.0f, rf = 0.0f, pixel_mm = 0.0f;
    int scan_error = 0;
};

chain_result run_chain(const options& o, const sector_geometry& g, const echo_frame& frame)
{
    const int L = frame.lines;
    const int S = frame.samples;

    // Line processing, line by line: gain curve (linear factors resampled to
    // the line's length), rectification, decibels.
    line<float> gain(static_cast<int>(o.gain_db.size()));
    for (int i = 0; i < gain.size(); ++i)
        gain.data[i] = std::pow(10.0f, o.gain_db[static_cast<size_t>(i)] / 20.0f);
    SigProc1D lines(S);
    lines.edit_internal_gain(gain);
    image<float> db(L, S);
    line<float> echo(S);
    for (int l = 0; l < L; ++l) {
        std::copy_n(&frame.data[static_cast<size_t>(l) * S], S, echo.data);
        lines.edit_raw_data_vector(echo);
        lines.apply_gain();
        lines.absolute_value();
        lines.get_dB();
        const line<float> out = lines.get_filtered_data();
        std::copy_n(out.data, S, db.data[l]);
    }

    chain_result result;
    result.peak_db = -std::numeric_limits<float>::infinity();
    for (int l = 0; l < L; ++l)
        for (int k = 0; k < S; ++k)
            if (std::isfinite(db.data[l][k]))
                result.peak_db = std::max(result.peak_db, db.data[l][k]);
    if (!std::isfinite(result.peak_db))
        throw run_error("the frame holds no echo: " + why_no_echo(frame));

    SigProc2D frames;
    frames.edit_LUT_thread_number(o.threads);
    frames.edit_filter_thread_number(o.threads);
    frames.edit_scan_conv_thread_number(o.threads);

    // Gray levels: the shown dynamic range below the peak, linear on 8 bits.
    frames.edit_LUT_bound(result.peak_db - o.range, result.peak_db);
    frames.edit_LUT_gray_level(8);
    frames.edit_LUT_quantification_type(linear);
    image<int> levels(L, S);
    frames.apply_LUT(db, levels);

    image<float> gray(L, S);
    for (int l = 0; l < L; ++l)
        std::copy_n(levels.data[l], S, gray.data[l]); // 0..255: exact in float

    // Filter across lines and along depth.
    if (o.filter == "smooth") {
        frames.edit_filter_type(convolution_filter);
        frames.edit_filter_kernel(1, 2, 1, 2, 4, 2, 1, 2, 1);
    } else if (o.filter == "median") {
        frames.edit_filter_type(median_filter);
    } else {
        frames.edit_filter_type(no_filter);
    }
    image<float> filtered(L, S);
    frames.apply_filter(gray, filtered);

    // Scan conversion: output rows are lateral positions (picture columns),
    // output columns are depths (picture rows).
    frames.edit_scan_conv_mechanism(pure_rotation, g.radius_mm, 0.0f, 0.0f, 0.0f, 0.0f);
    frames.edit_scan_conv_sampling(o.sampling, 1, speed_of_sound, S);
    frames.edit_scan_conv_delay_mm(0.0f);
    frames.edit_scan_conv_us_image_parameters(L, S);
    frames.edit_scan_conv_scanning(g.sector_deg, L, delta_theta_constant);
    frames.edit_scan_conv_image_size(o.width, o.height);
    float rmin = 0.0f, rmax = 0.0f;
    frames.get_scan_conv_max_depth(rmin, rmax);
    frames.edit_scan_conv_depth(rmin, rmax);
    frames.calcul_scan_conv_kernel();
    image<float> picture(o.width, o.height);
    frames.apply_scan_conv(filtered, picture);
    frames.scan_conv_change_image_background(picture, 0.0f);

    result.r0 = frames.scan.R0;
    result.rf = frames.scan.Rf;
    result.pixel_mm = frames.scan.x_vector[1] - frames.scan.x_vector[0];
    result.scan_error = frames.scan.error;

    result.gray.resize(static_cast<size_t>(o.width) * o.height);
    for (int iy = 0; iy < o.height; ++iy) {
        for (int ix = 0; ix < o.width; ++ix) {
            const float v = picture.data[ix][iy];
            unsigned char byte = 0;
            if (v >= 255.0f)
                byte = 255;
            else if (v > 0.0f)
                byte = static_cast<unsigned char>(v + 0.5f);
            result.gray[static_cast<size_t>(iy) * o.width + ix] = byte;
        }
    }

    // A picture that shows nothing: no pixel in the sector, or one gray level
    // over all of them.
    result.in_sector = frames.scan.N_point_to_change;
    const int* const sector_x = frames.scan.point_to_change_index[0];
    const int* const sector_y = frames.scan.point_to_change_index[1];
    auto level = [&](int i) {
        return result.gray[static_cast<size_t>(sector_y[i]) * o.width + sector_x[i]];
    };
    if (result.in_sector > 0) {
        result.sector_level = level(0);
        for (int i = 1; i < result.in_sector && result.sector_level >= 0; ++i)
            if (level(i) != result.sector_level)
                result.sector_level = -1;
    }
    return result;
}

int run(int argc, char** argv)
{
    const options o = parse_options(argc, argv);
    if (o.help) {
        std::cout << usage_text;
        return 0;
    }
    safe_output::remove_temporary_on_ending_signals();
    const sector_geometry g{o.lines, o.samples, o.sector, o.radius,
                            speed_of_sound / (2.0f * o.sampling * 1000.0f)};
    if (!o.save_frame.empty() && safe_output::same_file(o.save_frame, o.output))
        throw usage_error("--save-frame and --output name the same file (" + o.output + ")");
    if (!o.input.empty() && safe_output::same_file(o.input, o.output))
        throw usage_error("--input and --output name the same file (" + o.output + ")");
    const echo_frame frame =
        o.input.empty() ? make_phantom(g) : read_raw_frame(o.input, o.lines, o.samples);
    if (!o.save_frame.empty())
        write_raw(o.save_frame, {{"--output", o.output}}, frame);

    captured_library_messages library_output;
    const chain_result r = run_chain(o, g, frame);
    const std::string library_text = library_output.release();
    if (o.verbose)
        std::cout << library_text;
    if (r.scan_error != 0)
        std::cerr << program << ": warning: "
                  << (r.scan_error == 3 ? "the scan conversion refused the frame"
                                        : "the depth range left the samples")
                  << " (scan conversion error " << r.scan_error
                  << "); run with --verbose for the library's report" << std::endl;
    if (r.in_sector == 0)
        std::cerr << program << ": warning: no pixel of the picture falls in the imaged sector ("
                  << o.sector << " deg, depth " << r.r0 << " to " << r.rf << " mm, pixels of "
                  << r.pixel_mm << " mm): the picture is empty" << std::endl;
    else if (r.sector_level >= 0)
        std::cerr << program << ": warning: every pixel of the imaged sector has gray level "
                  << r.sector_level << ": the picture shows nothing of the frame" << std::endl;

    write_png(o.output, {{"--save-frame", o.save_frame}, {"--input", o.input}}, o.width, o.height,
              r.gray);

    std::cout << std::fixed;
    std::cout << program << " " << ECHO_PROCESSING_VERSION << ": "
              << (o.input.empty() ? "synthetic phantom" : o.input) << ", " << o.lines
              << " lines of " << o.samples << " samples\n";
    if (!o.save_frame.empty())
        std::cout << "  frame saved as " << std::filesystem::absolute(o.save_frame).string()
                  << " (raw float32, line after line)\n";
    std::cout << "  line processing: gain curve of " << o.gain_db.size()
              << " points, rectification, decibels (peak " << std::setprecision(1) << r.peak_db
              << " dB)\n";
    std::cout << "  image processing: " << echo_processing::instruction_set() << " kernels, "
              << o.threads << (o.threads == 1 ? " thread" : " threads")
              << " a stage (the calling thread";
    if (o.threads > 1)
        std::cout << " and " << o.threads - 1 << (o.threads == 2 ? " worker" : " workers");
    std::cout << ")\n";
    std::cout << "  gray levels: linear, 8 bits, " << o.range << " dB shown\n";
    std::cout << "  filter: "
              << (o.filter == "smooth"   ? "3x3 smoothing 1 2 1 / 2 4 2 / 1 2 1"
                  : o.filter == "median" ? "3x3 median"
                                         : "none")
              << "\n";
    std::cout << "  scan conversion: pure rotation, sector " << o.sector
              << " deg, axis to transducer " << o.radius << " mm, sampling " << o.sampling
              << " MHz (" << std::setprecision(4) << g.dr_mm << " mm per sample)\n";
    std::cout << "  picture: depth " << std::setprecision(1) << r.r0 << " to " << r.rf << " mm, "
              << o.width << " x " << o.height << " pixels of " << std::setprecision(3) << r.pixel_mm
              << " mm\n";
    std::cout << "wrote " << std::filesystem::absolute(o.output).string() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const usage_error& e) {
        std::cerr << program << ": " << e.what() << "\n(" << program << " --help lists the options)"
                  << std::endl;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
        return 1;
    }
}

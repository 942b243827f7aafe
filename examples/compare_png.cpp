// SPDX-License-Identifier: Apache-2.0
// For the example's tests: decodes two PNG files and compares them pixel for
// pixel. The decoded samples are compared, not the files' bytes, so that
// another libpng or zlib that compresses differently still compares equal.
//
//   compare_png EXPECTED ACTUAL
//
// Status 0 when both have the same size, format and samples; 1 when they
// differ, with how many pixels differ, by how many levels at most, and where
// the first few are; 2 when a file cannot be read as a PNG.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct decoded_png {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    png_uint_32 format = 0;
    std::vector<png_byte> samples; // rows of width pixels, no padding
};

// Decodes `path` to its own format (a palette is expanded to its colours).
bool read_png(const char* path, decoded_png& out)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path) == 0) {
        std::fprintf(stderr, "compare_png: cannot read %s: %s\n", path, png.message);
        return false;
    }
    png.format &= ~static_cast<png_uint_32>(PNG_FORMAT_FLAG_COLORMAP);
    out.width = png.width;
    out.height = png.height;
    out.format = png.format;
    out.samples.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, out.samples.data(), 0, nullptr) == 0) {
        std::fprintf(stderr, "compare_png: cannot decode %s: %s\n", path, png.message);
        png_image_free(&png);
        return false;
    }
    return true;
}

std::string format_name(png_uint_32 format)
{
    static const char* const channels[] = {"", "gray", "gray and alpha", "RGB", "RGBA"};
    return std::string(channels[PNG_IMAGE_SAMPLE_CHANNELS(format)]) + ", " +
           std::to_string(8 * PNG_IMAGE_SAMPLE_COMPONENT_SIZE(format)) + " bits";
}

// Component c of pixel i: 8 bits, or 16 bits in the machine's order.
unsigned component(const decoded_png& p, size_t i, unsigned c)
{
    const size_t channels = PNG_IMAGE_SAMPLE_CHANNELS(p.format);
    if (PNG_IMAGE_SAMPLE_COMPONENT_SIZE(p.format) == 1)
        return p.samples[i * channels + c];
    png_uint_16 v;
    std::memcpy(&v, &p.samples[(i * channels + c) * 2], sizeof v);
    return v;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: compare_png EXPECTED ACTUAL\n");
        return 2;
    }
    decoded_png expected, actual;
    if (!read_png(argv[1], expected) || !read_png(argv[2], actual))
        return 2;
    if (expected.width != actual.width || expected.height != actual.height ||
        expected.format != actual.format) {
        std::printf("%s is %u x %u (%s), %s is %u x %u (%s)\n", argv[1], expected.width,
                    expected.height, format_name(expected.format).c_str(), argv[2], actual.width,
                    actual.height, format_name(actual.format).c_str());
        return 1;
    }
    const unsigned channels = PNG_IMAGE_SAMPLE_CHANNELS(expected.format);
    const size_t pixels = static_cast<size_t>(expected.width) * expected.height;
    size_t differing = 0;
    unsigned largest = 0;
    const size_t shown = 5;
    for (size_t i = 0; i < pixels; ++i) {
        unsigned difference = 0;
        for (unsigned c = 0; c < channels; ++c) {
            const unsigned e = component(expected, i, c);
            const unsigned a = component(actual, i, c);
            difference = std::max(difference, e > a ? e - a : a - e);
        }
        if (difference == 0)
            continue;
        if (differing < shown) {
            std::printf("pixel (%zu, %zu): expected", i % expected.width, i / expected.width);
            for (unsigned c = 0; c < channels; ++c)
                std::printf(" %u", component(expected, i, c));
            std::printf(", got");
            for (unsigned c = 0; c < channels; ++c)
                std::printf(" %u", component(actual, i, c));
            std::printf("\n");
        }
        ++differing;
        largest = std::max(largest, difference);
    }
    if (differing > 0) {
        std::printf("%zu of %zu pixels differ, by up to %u levels: %s is not %s\n", differing,
                    pixels, largest, argv[2], argv[1]);
        return 1;
    }
    std::printf("the same %u x %u pixels (%s)\n", expected.width, expected.height,
                format_name(expected.format).c_str());
    return 0;
}

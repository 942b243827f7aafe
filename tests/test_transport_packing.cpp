// SPDX-License-Identifier: Apache-2.0
// Packing of four 12-bit samples into three 16-bit words, and back.
#include "UDP_API.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Printed when the count is not a multiple of 4, by compress_data and by extract_data alike.
const char *const size_warning = "Warning wrong size of raw data, must be a multiple of 4\n";
// Fill for words and samples that must not be written: any of them still holding it after a call
// shows that the call stayed within its whole groups.
const uint16_t untouched = 0xBEEF;

TEST(TransportPacking, KnownGroupPacksAndUnpacks)
{
    const uint16_t raw[4] = {0x123, 0x456, 0x789, 0xABC};
    uint16_t packed[3] = {untouched, untouched, untouched};
    CaptureStdout();
    // The samples 0x123, 0x456, 0x789, 0xABC form the 48-bit string 0x123456789ABC, cut into the
    // words 0x1234, 0x5678 and 0x9ABC, most significant first.
    compress_data(raw, packed, 4);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(packed[0], 0x1234);
    EXPECT_EQ(packed[1], 0x5678);
    EXPECT_EQ(packed[2], 0x9ABC);

    uint16_t back[4] = {0, 0, 0, 0};
    // Unpacking writes to packed as well: 0x1234, 0x5678 and 0x9ABC become 0x0004, 0x0078 and
    // 0x0ABC, the parts of samples 1, 2 and 3 that each word held.
    extract_data(back, packed, 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(back[i], raw[i]) << "sample " << i;
    // The words keep only their low 4, 8 and 12 bits.
    EXPECT_EQ(packed[0], 0x0004);
    EXPECT_EQ(packed[1], 0x0078);
    EXPECT_EQ(packed[2], 0x0ABC);
}

TEST(TransportPacking, OversizedSamplesAreSummedModulo65536)
{
    struct Case {
        uint16_t raw[4];
        uint16_t packed[3];
    };
    // Each expected word is the sum of the shifted fields kept to 16 bits, so sample bits above
    // the twelfth spill into the neighbouring field or out of the word: 0x1001 in sample 2 adds
    // 0x100 to word 1 and 0x1000 to word 2.
    const Case cases[] = {
        // 0xFFFF * 16 + 0xFFFF / 256 = 0x1000EF: the fields add, they are not or-ed.
        {{0xFFFF, 0xFFFF, 0x0000, 0x0000}, {0x00EF, 0xFF00, 0x0000}},
        {{0x0000, 0x0000, 0x1001, 0xFFFF}, {0x0000, 0x0100, 0x0FFF}}, // 0x1000 + 0xFFFF carries out
        {{0x0FFF, 0x0FFF, 0x0FFF, 0x0FFF}, {0xFFFF, 0xFFFF, 0xFFFF}},
    };
    for (const Case &c : cases) {
        uint16_t packed[3] = {untouched, untouched, untouched};
        compress_data(c.raw, packed, 4);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(packed[i], c.packed[i]) << "word " << i << " of " << c.raw[0] << ", "
                                              << c.raw[1] << ", " << c.raw[2] << ", " << c.raw[3];
    }
}

TEST(TransportPacking, OnlyWholeGroupsArePacked)
{
    struct Case {
        unsigned int n;
        bool warns;
        unsigned int groups;
    };
    // With n = 6 one group of 4 goes into words 0 to 2 with a warning and the last 2 samples are
    // ignored; with n = 3 nothing is packed; 0 and 8 are whole multiples and give no warning.
    const Case cases[] = {{6, true, 1}, {3, true, 0}, {0, false, 0}, {8, false, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE("n = " + std::to_string(c.n));
        const std::vector<uint16_t> raw = {0x123, 0x456, 0x789, 0xABC, 0xDEF, 0x012, 0x345, 0x678};
        std::vector<uint16_t> packed(8, untouched);
        CaptureStdout();
        compress_data(raw.data(), packed.data(), c.n);
        EXPECT_EQ(GetCapturedStdout(), c.warns ? size_warning : "");
        // Words from 3 * groups on must keep the fill: a partial group writes nothing.
        for (unsigned int i = 3 * c.groups; i < packed.size(); ++i)
            EXPECT_EQ(packed[i], untouched) << "word " << i;

        std::vector<uint16_t> back(8, untouched);
        CaptureStdout();
        // For n = 3 packed holds only the fill, and back must keep it too, so no sample is written
        // at or past 4 * groups.
        extract_data(back.data(), packed.data(), c.n);
        EXPECT_EQ(GetCapturedStdout(), c.warns ? size_warning : "");
        for (unsigned int i = 0; i < back.size(); ++i) {
            if (i < 4 * c.groups)
                EXPECT_EQ(back[i], raw[i]) << "sample " << i;
            else
                EXPECT_EQ(back[i], untouched) << "sample " << i;
        }
    }
}

TEST(TransportPacking, RandomSamplesSurviveARoundTrip)
{
    // A fresh seed per run, named in the trace so that a failing run can be repeated with it.
    const unsigned int seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    // Samples within 12 bits, the only values that pack without loss.
    std::uniform_int_distribution<int> sample(0, 4095);
    const unsigned int n = 4 * 25000;
    std::vector<uint16_t> raw(n);
    for (auto &s : raw)
        s = static_cast<uint16_t>(sample(gen));

    // Three words per four samples: 100000 samples give 75000 words.
    std::vector<uint16_t> packed(3 * n / 4);
    compress_data(raw.data(), packed.data(), n);
    // A copy of the packed words, taken before extract_data rewrites packed.
    const std::vector<uint16_t> words = packed;
    std::vector<uint16_t> back(n);
    extract_data(back.data(), packed.data(), n);
    EXPECT_EQ(back, raw);
    for (unsigned int g = 0; g < n / 4; ++g) {
        // ASSERT stops at the first wrong group instead of reporting thousands.
        ASSERT_EQ(packed[3 * g], words[3 * g] & 0x000F) << "group " << g;
        ASSERT_EQ(packed[3 * g + 1], words[3 * g + 1] & 0x00FF) << "group " << g;
        ASSERT_EQ(packed[3 * g + 2], words[3 * g + 2] & 0x0FFF) << "group " << g;
    }
}

TEST(TransportPacking, AnyWordsUnpackIntoTheirTwelveBitFields)
{
    const unsigned int seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> word(0, 0xFFFF);
    const unsigned int groups = 20000;
    std::vector<uint16_t> packed(3 * groups);
    for (auto &w : packed)
        w = static_cast<uint16_t>(word(gen));
    const std::vector<uint16_t> original = packed;

    std::vector<uint16_t> raw(4 * groups);
    // Arbitrary words are unpacked: each of a group's 48 bits belongs to exactly one of its four
    // samples.
    extract_data(raw.data(), packed.data(), 4 * groups);
    for (unsigned int g = 0; g < groups; ++g) {
        // The group as one 48-bit string, most significant bits first.
        const uint64_t group = (static_cast<uint64_t>(original[3 * g]) << 32) |
                               (static_cast<uint64_t>(original[3 * g + 1]) << 16) |
                               original[3 * g + 2];
        for (unsigned int k = 0; k < 4; ++k)
            ASSERT_EQ(raw[4 * g + k], (group >> (36 - 12 * k)) & 0xFFF)
                << "group " << g << ", sample " << k;
    }
    // Packing the fields again gives the words back.
    std::vector<uint16_t> again(3 * groups);
    compress_data(raw.data(), again.data(), 4 * groups);
    // Compared with original, since extract_data rewrote packed.
    EXPECT_EQ(again, original);
}

} // namespace

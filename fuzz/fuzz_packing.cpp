// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the 12-bit packing: compress_data and extract_data with any
// sample count, on heap buffers of exactly the sizes they may touch, so that
// the address sanitizer sees a single sample or word too many.
//
// The count stays below 2^16 + 4, mostly below 68: enough for every
// remainder and many groups, while the buffers stay small.
#include <cstdint>
#include <memory>

#include "UDP_API.h"
#include "fuzz_common.h"

namespace {

using fuzz::ByteReader;

// The words of one group, as sums modulo 65536 of the shifted samples.
void expected_words(const uint16_t* r, uint16_t* w)
{
    w[0] = static_cast<uint16_t>(r[0] * 16u + r[1] / 256u);
    w[1] = static_cast<uint16_t>(r[1] * 256u + r[2] / 16u);
    w[2] = static_cast<uint16_t>(r[2] * 4096u + r[3]);
}

// Exactly n elements: a zero count gives a valid pointer to nothing.
std::unique_ptr<uint16_t[]> buffer(unsigned int n)
{
    return std::unique_ptr<uint16_t[]>(new uint16_t[n]);
}

// Samples: all below 4096, any 16-bit value, or the extremes.
uint16_t sample(ByteReader& in, int mode, uint32_t& seed)
{
    fuzz::xorshift(seed);
    switch (mode) {
    case 0: return static_cast<uint16_t>(seed & 0x0FFFu);
    case 1: return static_cast<uint16_t>(seed);
    case 2: return (seed & 1u) ? 0xFFFFu : 0x0FFFu;
    default: return in.u16();
    }
}

void run_input(ByteReader& in)
{
    while (!in.empty()) {
        const int size_kind = in.u8() % 16;
        const unsigned int n = size_kind == 0   ? in.u16() + in.range(0, 3)
                               : size_kind == 1 ? in.range(68, 4099)
                                                : in.range(0, 67);
        const unsigned int groups = n / 4;
        const unsigned int whole = 4 * groups;
        const unsigned int words = 3 * groups;
        const int mode = in.u8() % 4;
        uint32_t seed = in.u32() | 1u;

        // Packing reads at most the n samples and writes exactly the words.
        std::unique_ptr<uint16_t[]> raw = buffer(n);
        bool all_small = true;
        for (unsigned int i = 0; i < n; ++i) {
            raw[i] = sample(in, mode, seed);
            all_small = all_small && raw[i] < 4096u;
        }
        std::unique_ptr<uint16_t[]> packed = buffer(words);
        compress_data(raw.get(), packed.get(), n);
        for (unsigned int g = 0; g < groups; ++g) {
            uint16_t w[3];
            expected_words(&raw[4 * g], w);
            for (int k = 0; k < 3; ++k)
                FUZZ_CHECK(packed[3 * g + k] == w[k], "packed word");
        }

        // Unpacking writes the whole groups only: a buffer of exactly those
        // samples, or of n samples whose tail must stay untouched.
        const bool exact = in.flag();
        const unsigned int raw_size = exact ? whole : n;
        std::unique_ptr<uint16_t[]> unpacked = buffer(raw_size);
        for (unsigned int i = 0; i < raw_size; ++i)
            unpacked[i] = 0xBEEF;
        std::unique_ptr<uint16_t[]> words_in = buffer(words);
        for (unsigned int i = 0; i < words; ++i)
            words_in[i] = in.flag() ? packed[i] : sample(in, 1, seed);
        std::unique_ptr<uint16_t[]> original = buffer(words);
        for (unsigned int i = 0; i < words; ++i)
            original[i] = words_in[i];

        extract_data(unpacked.get(), words_in.get(), n);

        for (unsigned int g = 0; g < groups; ++g) {
            const uint16_t* p = &original[3 * g];
            const uint16_t* s = &unpacked[4 * g];
            const uint16_t* left = &words_in[3 * g];
            FUZZ_CHECK(s[0] == (p[0] >> 4), "sample 0 of a group");
            FUZZ_CHECK(s[1] == (((p[0] & 0x000Fu) << 8) | (p[1] >> 8)), "sample 1 of a group");
            FUZZ_CHECK(s[2] == (((p[1] & 0x00FFu) << 4) | (p[2] >> 12)), "sample 2 of a group");
            FUZZ_CHECK(s[3] == (p[2] & 0x0FFFu), "sample 3 of a group");
            FUZZ_CHECK(left[0] == (p[0] & 0x000Fu) && left[1] == (p[1] & 0x00FFu) &&
                           left[2] == (p[2] & 0x0FFFu),
                       "words left after unpacking");
        }
        for (unsigned int i = whole; i < raw_size; ++i)
            FUZZ_CHECK(unpacked[i] == 0xBEEF, "sample past the whole groups was written");

        if (all_small) {
            std::unique_ptr<uint16_t[]> round = buffer(whole);
            std::unique_ptr<uint16_t[]> again = buffer(words);
            for (unsigned int i = 0; i < words; ++i)
                again[i] = packed[i];
            extract_data(round.get(), again.get(), n);
            for (unsigned int i = 0; i < whole; ++i)
                FUZZ_CHECK(round[i] == raw[i], "12-bit samples do not round-trip");
        }
    }
}

} // namespace

FUZZ_ENTRY_POINTS([] {}, run_input)

/*
 * Checks the hashing, encoding and random-identifier functions against an outside tool, published
 * vectors and a slow model written out here. Small helpers build the input bytes, and
 * pseudo-random inputs come from fixed seeds, so a size that fails once fails again on the next
 * run. The BLAKE3 lane limit outlasts a single call, so it is set through a guard object that puts
 * it back to 16 at the end of its scope. The memory test depends on the order of its steps: write
 * the file, take the reference digest, reset the peak, then hash.
 */
#include "core/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/audio_fixtures.hpp"
#include "support/temp_env.hpp"
#include "support/text_files.hpp"

namespace velmora::core {
namespace {
namespace fs = std::filesystem;
using test::run_tool;
using test::TempEnv;

// The seed alone fixes the bytes, since the standard defines the sequence mt19937 produces. Each
// 32-bit draw gives one byte, its low eight bits; n of 0 gives an empty vector.
std::vector<std::uint8_t> random_data(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// Each int keeps only its low eight bits, so entries belong in 0 to 255.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
    std::vector<std::uint8_t> out;
    for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

// Opening without an append flag truncates, so one path can be reused for several sizes. The
// stream's destructor flushes and closes the file before the caller hands the path to another
// reader.
void write_file(const fs::path& p, std::span<const std::uint8_t> data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

using velmora::test::b3sum;

// ---- BLAKE3 against the b3sum tool ----

// Restores the widest vector path when a test narrows it.
struct LaneLimit {
    explicit LaneLimit(std::size_t lanes) { blake3_limit_lanes(lanes); }
    // Runs on every way out of the scope, including the early return of a failed assertion, so
    // later tests are not left on a narrow path.
    ~LaneLimit() { blake3_limit_lanes(16); }
};

TEST(Blake3, MatchesB3sumOneShotAndInPieces) {
    TempEnv env;
    // One buffer serves all sizes. Its 1 << 20 bytes equal the largest n, so no span below reaches
    // past its end.
    const auto data = random_data(1 << 20, 7);
    // Sizes around block, chunk and subtree edges, up to 1 MiB.
    for (std::size_t n : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 5 * 1024, 65536, 65537, 1 << 20}) {
        const std::span<const std::uint8_t> input(data.data(), n);
        const fs::path file = env.root() / "in.bin";
        write_file(file, input);
        const std::string want = b3sum(file);

        // Every vector width this CPU has (a narrower one is used where a wider is missing).
        for (std::size_t lanes : {1, 4, 8, 16}) {
            // The guard lives for one pass of this loop, so the file hash after the loop runs with
            // the limit back at 16.
            LaneLimit limit(lanes);
            EXPECT_EQ(to_hex(blake3(input)), want) << n << " bytes, " << lanes << " lanes";
            Blake3 pieces;
            // The steps run 1, 8, 57, 400, 2801, 1602 and so on: 2801 * 7 is 19607, its remainder
            // by 3001 is 1601, and adding 1 gives 1602. The added 1 also keeps a step from being
            // 0, which would make the loop spin forever.
            std::size_t off = 0, step = 1;
            while (off < n) {
                // Cuts the last piece to what is left: n = 65 is fed as 1, 8 and then 56 instead
                // of 57.
                const std::size_t k = std::min(step, n - off);
                pieces.update(input.subspan(off, k));
                off += k;
                step = step * 7 % 3001 + 1;  // uneven piece sizes cross every boundary
            }
            // With n = 0 no update ran, so this also checks the digest of a fresh hasher.
            EXPECT_EQ(to_hex(pieces.finalize()), want) << n << " bytes in pieces, " << lanes << " lanes";
        }
        // 1000 is a multiple of neither the 64-byte block nor the 1024-byte chunk of BLAKE3.
        auto streamed = blake3_file(file, 1000);
        // An error has to end the test here, because the next line dereferences the result.
        ASSERT_TRUE(streamed) << streamed.error().message;
        EXPECT_EQ(to_hex(*streamed), want) << n << " bytes streamed";
    }
}

TEST(Blake3, FinalizeLeavesStateUsableAndMoves) {
    const auto data = random_data(5000, 3);
    Blake3 h;
    // 2000 bytes end 976 bytes into the second chunk, which is 15 full blocks and 16 bytes.
    // finalize therefore meets an open chunk and an open block, and must leave both as they were
    // for the next update.
    h.update({data.data(), 2000});
    EXPECT_EQ(h.finalize(), blake3({data.data(), 2000}));
    h.update({data.data() + 2000, 3000});
    // After 5000 bytes the last chunk is still open, so the partial data has to travel with the
    // object.
    Blake3 moved = std::move(h);
    EXPECT_EQ(moved.finalize(), blake3(data));
}

// Reads the number after the first line start that matches: "VmRSS:   5120 kB" gives 5120, as stol
// skips the blanks and stops at the unit. Pass the field with its colon, since stol throws when it
// meets one first. Returns -1 when no line matches.
long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
    return -1;
}

TEST(Blake3, LargeFileStreamsWithFlatMemory) {
    TempEnv env;
    const fs::path file = env.root() / "big.bin";
    {
        // The enclosing braces close the stream and free the 1 MiB buffer before the file is read
        // or memory is measured.
        std::ofstream f(file, std::ios::binary);
        auto block = random_data(1 << 20, 11);
        for (int i = 0; i < 200; ++i) {
            // A flipped byte stays flipped, so block i differs from block i - 1 in byte i alone.
            // Skipping, repeating or swapping blocks would change the digest.
            block[static_cast<std::size_t>(i)] ^= 0x5a;  // no two MiB alike
            f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string want = b3sum(file);

    // Reset the peak so it measures only the hashing.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // VmRSS is the resident size at this moment, VmHWM the highest it has been since the reset.
    // Both have to be read around the hashing call with nothing else in between.
    const long before = status_kib("VmRSS:");
    auto got = blake3_file(file);
    const long peak = status_kib("VmHWM:");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(to_hex(*got), want);
    // Rules out the -1 that status_kib returns for a missing field, which would falsify the
    // difference.
    ASSERT_GT(before, 0);
    // The bound is 16 MiB for a file of 200 MiB, so holding the whole file in memory would fail
    // clearly.
    EXPECT_LT(peak - before, 16 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
}

TEST(Blake3, MissingFileIsAnError) {
    TempEnv env;
    auto r = blake3_file(env.root() / "absent.bin");
    ASSERT_FALSE(r);
    // The message has to name the file, so the system's reason alone would not pass.
    EXPECT_NE(r.error().message.find("absent.bin"), std::string::npos);
}

// ---- SHA and HMAC against their published vectors ----

TEST(Sha, PublishedVectors) {
    const std::string million(1000000, 'a');
    struct Case {
        std::string input, sha1, sha256;
    };
    // The 56-byte message tests the padding: with the 0x80 byte and the 8-byte length it needs 65
    // bytes, one more than a block. The million letters fill exactly 15625 blocks, so their
    // padding gets a block of its own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(sha1(as_bytes(c.input))), c.sha1) << c.input.size();
        EXPECT_EQ(to_hex(sha256(as_bytes(c.input))), c.sha256) << c.input.size();
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data, mac;
    };
    const std::string long_key_data = "Test Using Larger Than Block-Size Key - Hash Key First";
    // SHA-256 uses 64-byte blocks. The 4-byte and 20-byte keys are filled up with zeros, while the
    // 131-byte key is too long and is first hashed down to 32 bytes.
    const Case cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {{'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::vector<std::uint8_t>(131, 0xaa), long_key_data,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, as_bytes(c.data))), c.mac) << c.data;
}

TEST(Hex, LowerCase) {
    // 0x00 and 0x0f show that a byte keeps its leading zero; 0xa5 and 0xff show the case of the
    // letters.
    EXPECT_EQ(to_hex(bytes_of({0x00, 0x0f, 0xa5, 0xff})), "000fa5ff");
}

// ---- base64 ----

TEST(Base64, Rfc4648Table) {
    struct Case {
        std::string raw, std_form, url_form;
    };
    // The last two rows reach the characters in which the alphabets differ. The bytes fb ff bf
    // split into the six-bit values 62, 63, 62, 63, written +/+/ in one alphabet and -_-_ in the
    // other.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
        {"\xfb\xff", "+/8=", "-_8"},
    };
    for (const auto& c : cases) {
        const auto raw = as_bytes(c.raw);
        const std::vector<std::uint8_t> want(raw.begin(), raw.end());
        EXPECT_EQ(base64_encode(raw), c.std_form);
        EXPECT_EQ(base64url_encode(raw), c.url_form);
        EXPECT_EQ(base64_decode(c.std_form), want) << c.std_form;
        EXPECT_EQ(base64url_decode(c.url_form), want) << c.url_form;
        // The URL form also takes padding.
        std::string padded = c.url_form + std::string((4 - c.url_form.size() % 4) % 4, '=');
        // A form of 2 characters gets (4 - 2) % 4 = 2 signs. One of 4 characters gets none,
        // because the outer % 4 turns 4 into 0.
        EXPECT_EQ(base64url_decode(padded), want) << padded;
    }
}

TEST(Base64, RejectsBadInput) {
    struct Case {
        bool url;
        std::string text, error;
    };
    // Several rows fix which check wins. "Zm9v Zg==" has 9 characters, so its length is reported
    // and not the space; "Zg=a" is blamed on the early '=' at offset 2. "Zm9vY" leaves one
    // character over, whose 6 bits cannot make a byte.
    const Case cases[] = {
        {false, "Zg", "invalid base64: length is not a multiple of 4"},
        {false, "Zm9v!A==", "invalid base64: unexpected character at offset 4"},
        {false, "-_8=", "invalid base64: unexpected character at offset 0"},
        {false, "Zg=a", "invalid base64: unexpected character at offset 2"},
        {false, "Z===", "invalid base64: too much padding"},
        {false, "Zm9v Zg==", "invalid base64: length is not a multiple of 4"},
        {true, "+/8", "invalid base64url: unexpected character at offset 0"},
        {true, "Zg=", "invalid base64url: bad padding"},
        {true, "Zm9vY", "invalid base64url: truncated input"},
    };
    for (const auto& c : cases) {
        auto r = c.url ? base64url_decode(c.text) : base64_decode(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
}

TEST(Base64, RoundTripsRandomBytes) {
    for (std::size_t n = 0; n < 70; ++n) {
        // The length doubles as the seed. Lengths 0 to 69 cover all three remainders by 3, and
        // with them every amount of padding.
        const auto data = random_data(n, static_cast<std::uint32_t>(n));
        EXPECT_EQ(base64_decode(base64_encode(data)), data);
        EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
    }
}

// ---- SipHash ----

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
// Key words are read little-endian, so key byte 08 is the lowest byte of this word and 0f the
// highest.
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Message n is the bytes 00, 01 up to n - 1, which lets the vector tables be indexed by message
// length.
std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

// The reference vectors of the SipHash authors (64-bit output, SipHash-2-4).
TEST(SipHash, Reference24Vectors) {
    // Lengths 0 to 63 bring up each tail length from 0 to 7 eight times.
    const std::uint64_t want[64] = {
        0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d, 0xcf2794e0277187b7,
        0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137, 0x93f5f5799a932462, 0x9e0082df0ba9e4b0,
        0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7, 0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee,
        0xa129ca6149be45e5, 0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
        0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8, 0xb8ad50c6f649af94,
        0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad, 0xde4daaaca71dc9a5, 0xa6a2506687956571,
        0xad87a3535c49ef28, 0x32d892fad841c342, 0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238,
        0x15e034d40fa197ae, 0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
        0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95, 0xf935451de4f21df2,
        0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb, 0xe612a3cb9ecba951, 0xc766e62cfcadaf96,
        0xee64435a9752fe72, 0xa192d576b245165a, 0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea,
        0x245731c13ca42499, 0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
        0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572};
    for (std::size_t n = 0; n < 64; ++n) EXPECT_EQ(siphash24(kK0, kK1, counting(n)), want[n]) << n;
}

// Published SipHash-1-3 vectors (same key and messages).
TEST(SipHash, Published13Vectors) {
    const std::uint64_t want[17] = {
        0xabac0158050fc4dc, 0xc9f49bf37d57ca93, 0x82cb9b024dc7d44d, 0x8bf80ab8e7ddf7fb, 0xcf75576088d38328,
        0xdef9d52f49533b67, 0xc50d2b50c59f22a7, 0xd3927d989bb11140, 0x369095118d299a8e, 0x25a48eb36c063de4,
        0x79de85ee92ff097f, 0x70c118c1f94dc352, 0x78a384b157b4d9a2, 0x306f760c1229ffa7, 0x605aa111c0f95d34,
        0xd320d86d2a519956, 0xcc4fdd1a7d908b66};
    for (std::size_t n = 0; n < 17; ++n) EXPECT_EQ(siphash13(kK0, kK1, counting(n)), want[n]) << n;
}

// A plain byte-at-a-time model of SipHash-1-3 for longer inputs.
std::uint64_t model_siphash13(std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& msg) {
    // Each key word goes in twice with different constants: k0 into v[0] and v[2], k1 into v[1]
    // and v[3].
    std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                          k1 ^ 0x7465646279746573ULL};
    // b must lie in 1 to 63, since a shift by 64 is undefined; the rotations below run from 13 to
    // 32.
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    const auto sipround = [&] {
        // Each line works on values the lines before it have just changed, so their order is part
        // of the algorithm.
        v[0] += v[1], v[2] += v[3];
        v[1] = rotl(v[1], 13) ^ v[0], v[3] = rotl(v[3], 16) ^ v[2];
        v[0] = rotl(v[0], 32);
        v[2] += v[1], v[0] += v[3];
        v[1] = rotl(v[1], 17) ^ v[2], v[3] = rotl(v[3], 21) ^ v[0];
        v[2] = rotl(v[2], 32);
    };
    std::vector<std::uint8_t> padded = msg;
    while (padded.size() % 8 != 7) padded.push_back(0);
    // The zeros before this stop at 7 bytes past a multiple of 8, so the length byte completes the
    // last word. A 17-byte message gets 6 zeros and the byte 17, 24 bytes in all. Only the low
    // eight bits of the length are kept: 1000 is stored as 232.
    padded.push_back(static_cast<std::uint8_t>(msg.size()));
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        std::uint64_t m = 0;
        // Going from byte 7 down to byte 0 leaves byte 0 lowest, which is a little-endian read on
        // any machine.
        for (int j = 7; j >= 0; --j) m = (m << 8) | padded[i + static_cast<std::size_t>(j)];
        v[3] ^= m;
        // One round for each word here and three after the loop are the 1 and 3 in SipHash-1-3.
        sipround();
        v[0] ^= m;
    }
    v[2] ^= 0xff;
    for (int i = 0; i < 3; ++i) sipround();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

TEST(SipHash, MatchesModelOnLongerInputs) {
    std::mt19937_64 gen(5);
    // 255, 256 and 257 make the stored length byte wrap: it is 255, 0 and 1.
    for (std::size_t n : {17, 63, 64, 255, 256, 257, 1000}) {
        const auto msg = random_data(n, static_cast<std::uint32_t>(n));
        // The two draws happen left to right, so each run tests the same key pairs.
        const std::uint64_t k0 = gen(), k1 = gen();
        EXPECT_EQ(siphash13(k0, k1, msg), model_siphash13(k0, k1, msg)) << n;
    }
}

// ---- random identifiers ----

TEST(Uuid, Version4Form) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string u = uuid_v4();
        // Stops the test on a wrong length, because the fixed indexes 14 and 19 below need a full
        // string.
        ASSERT_EQ(u.size(), 36u) << u;
        for (std::size_t j = 0; j < u.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                ASSERT_EQ(u[j], '-') << u;
            } else {
                // The casts matter: isxdigit and isupper are undefined for negative values, which
                // a plain char can hold.
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(u[j])) &&
                            !std::isupper(static_cast<unsigned char>(u[j])))
                    << u;
            }
        }
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, whose
        // top two bits are fixed at 10, leaving 8, 9, a or b.
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        seen.insert(u);
    }
    // The set drops repeats, so one duplicate would bring the count down to 999.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytes, FillsWholeBuffer) {
    // A zero run of 64 bytes anywhere in 1 MiB of random output would be astronomically unlikely.
    std::vector<std::uint8_t> buf(1 << 20, 0);
    // The buffer starts as zeros, so a stretch of 64 or more bytes left unwritten shows up as a
    // zero run.
    random_bytes(buf);
    const std::vector<std::uint8_t> zeros(64, 0);
    EXPECT_EQ(std::search(buf.begin(), buf.end(), zeros.begin(), zeros.end()), buf.end());
}

}  // namespace
}  // namespace velmora::core

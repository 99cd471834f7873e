// BLAKE3 (32-byte output, plain hashing mode), written from the published
// design: 1 KiB chunks of 64-byte blocks, chaining values combined in a binary
// tree whose root compression carries the ROOT flag.
//
// Speed: whole power-of-two subtrees of the input are hashed many chunks at a
// time with vector code (4 lanes baseline, 8 with AVX2, 16 with AVX-512,
// chosen at run time); partial chunks and the tree's edges use the scalar
// compression function.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/hash.hpp"

// Vector helpers are always inlined; no vector crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velmora::core {

namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;
// A chunk takes 10 of the 64 length bits, which leaves 2^54 chunks and so at most 54 levels of
// parents.
constexpr std::size_t kMaxDepth = 54;  // 2^64 bytes of input
// Largest subtree hashed in one go; its chaining values stay on the stack.
constexpr std::size_t kMaxSubtreeChunks = 64;

// Separate bits, so they can be combined: the only block of an input of at most 64 bytes carries
// start, end and root, 1 | 2 | 8 = 11.
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;

constexpr std::uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                  0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order for each of the seven rounds (the fixed permutation
// applied repeatedly to the identity).
constexpr std::array<std::array<std::uint8_t, 16>, 7> kSchedule = [] {
    constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    // Place i of a round takes the word that stood at place perm[i] in the round before. Round 1
    // therefore begins 2, 6, 3, and round 2 begins s[1][2], s[1][6], s[1][3], which is 3, 4, 10.
    for (int r = 1; r < 7; ++r)
        for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
    return s;
}();

// Reads a little-endian word on either kind of host. The memcpy allows any alignment, which
// matters because callers hash from wherever their span happens to start.
inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline void store32(std::uint8_t* p, std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// n must lie between 1 and 31, since a shift by 32 is undefined; the rounds use 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) noexcept {
    return (x >> n) | (x << (32 - n));
}

// Changes a, b, c and d in place and names each several times, so the arguments must be plain
// variables without side effects.
#define VELMORA_B3_G(a, b, c, d, x, y) \
    a = a + b + (x);                   \
    d = rotr(d ^ a, 16);               \
    c = c + d;                         \
    b = rotr(b ^ c, 12);               \
    a = a + b + (y);                   \
    d = rotr(d ^ a, 8);                \
    c = c + d;                         \
    b = rotr(b ^ c, 7);

// Expects v0 to v15 and m in the enclosing scope. The first four steps mix the columns of the 4 x
// 4 state and the last four its diagonals, so the two groups must stay in this order. The
// constexpr schedule row turns the message indices into constants.
#define VELMORA_B3_ROUND(r)                                 \
    {                                                       \
        constexpr auto& s = kSchedule[r];                   \
        VELMORA_B3_G(v0, v4, v8, v12, m[s[0]], m[s[1]]);    \
        VELMORA_B3_G(v1, v5, v9, v13, m[s[2]], m[s[3]]);    \
        VELMORA_B3_G(v2, v6, v10, v14, m[s[4]], m[s[5]]);   \
        VELMORA_B3_G(v3, v7, v11, v15, m[s[6]], m[s[7]]);   \
        VELMORA_B3_G(v0, v5, v10, v15, m[s[8]], m[s[9]]);   \
        VELMORA_B3_G(v1, v6, v11, v12, m[s[10]], m[s[11]]); \
        VELMORA_B3_G(v2, v7, v8, v13, m[s[12]], m[s[13]]);  \
        VELMORA_B3_G(v3, v4, v9, v14, m[s[14]], m[s[15]]);  \
    }

#define VELMORA_B3_ROUNDS \
    VELMORA_B3_ROUND(0)   \
    VELMORA_B3_ROUND(1)   \
    VELMORA_B3_ROUND(2)   \
    VELMORA_B3_ROUND(3)   \
    VELMORA_B3_ROUND(4)   \
    VELMORA_B3_ROUND(5)   \
    VELMORA_B3_ROUND(6)

// Compresses one 64-byte block into the chaining value cv (first half of the
// output, which is all a 32-byte digest needs).
void compress(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
              std::uint64_t counter, std::uint32_t flags) noexcept {
    std::uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
    // The state is worked on in locals because cv is both input and output: it is overwritten only
    // after the last round.
    std::uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3], v4 = cv[4], v5 = cv[5], v6 = cv[6],
                  v7 = cv[7];
    std::uint32_t v8 = kIV[0], v9 = kIV[1], v10 = kIV[2], v11 = kIV[3];
    // The 64-bit counter goes in as low word, then high word: 2^32 + 5 gives v12 = 5 and v13 = 1.
    std::uint32_t v12 = static_cast<std::uint32_t>(counter), v13 = static_cast<std::uint32_t>(counter >> 32);
    std::uint32_t v14 = block_len, v15 = flags;
    VELMORA_B3_ROUNDS
    cv[0] = v0 ^ v8;
    cv[1] = v1 ^ v9;
    cv[2] = v2 ^ v10;
    cv[3] = v3 ^ v11;
    cv[4] = v4 ^ v12;
    cv[5] = v5 ^ v13;
    cv[6] = v6 ^ v14;
    cv[7] = v7 ^ v15;
}

using Cv = std::array<std::uint32_t, 8>;

// Joins two neighbouring subtrees by compressing their values as one full block, left in bytes 0
// to 31 and right in bytes 32 to 63. Swapping them changes the digest. extra_flags is kRoot for
// the last join of the whole tree and 0 for the others.
Cv parent_cv(const Cv& left, const Cv& right, std::uint32_t extra_flags) noexcept {
    std::uint8_t block[kBlockLen];
    for (int i = 0; i < 8; ++i) {
        store32(block + 4 * i, left[i]);
        store32(block + 32 + 4 * i, right[i]);
    }
    Cv cv;
    std::copy(std::begin(kIV), std::end(kIV), cv.begin());
    compress(cv.data(), block, kBlockLen, 0, kParent | extra_flags);
    return cv;
}

// Chaining value of one whole chunk that is known not to be the root.
Cv chunk_cv(const std::uint8_t* chunk, std::uint64_t counter) noexcept {
    Cv cv;
    std::copy(std::begin(kIV), std::end(kIV), cv.begin());
    for (std::size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
        // Block 0 gets flags 1, blocks 1 to 14 get 0 and block 15 gets 2. Each block starts from
        // the value the one before left in cv, so the 16 blocks of a chunk cannot be hashed side
        // by side; only separate chunks can.
        const std::uint32_t flags = (b == 0 ? kChunkStart : 0) | (b == 15 ? kChunkEnd : 0);
        compress(cv.data(), chunk + b * kBlockLen, kBlockLen, counter, flags);
    }
    return cv;
}

// ---- Many inputs at once: lane j of every vector belongs to input j. ----

template <class V>
constexpr int kLanes = sizeof(V) / 4;

template <class V>
[[gnu::always_inline]] inline V vrotr(const V& x, int n) {
    // 8-lane code has no vector rotate instruction: whole-byte rotations are one byte shuffle.
    if constexpr (kLanes<V> == 8) {
        typedef std::uint8_t B __attribute__((vector_size(32)));
        // Rotating right by 16 turns the bytes 0, 1, 2, 3 of a little-endian word into 2, 3, 0, 1,
        // and by 8 into 1, 2, 3, 0. The amounts 12 and 7 are not whole bytes and fall through to
        // the shifts at the end.
        if (n == 16) {
            constexpr B m16 = {2,  3,  0,  1,  6,  7,  4,  5,  10, 11, 8,  9,  14, 15, 12, 13,
                               18, 19, 16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29};
            return reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<B>(x), m16));
        }
        if (n == 8) {
            constexpr B m8 = {1,  2,  3,  0,  5,  6,  7,  4,  9,  10, 11, 8,  13, 14, 15, 12,
                              17, 18, 19, 16, 21, 22, 23, 20, 25, 26, 27, 24, 29, 30, 31, 28};
            return reinterpret_cast<V>(__builtin_shuffle(reinterpret_cast<B>(x), m8));
        }
    }
    return (x >> n) | (x << (32 - n));
}

// The same steps as VELMORA_B3_G on whole vectors, so each lane advances its own input and no lane
// affects another. Needs the type V in scope.
#define VELMORA_B3_VG(a, b, c, d, x, y) \
    a = a + b + (x);                    \
    d = vrotr<V>(d ^ a, 16);            \
    c = c + d;                          \
    b = vrotr<V>(b ^ c, 12);            \
    a = a + b + (y);                    \
    d = vrotr<V>(d ^ a, 8);             \
    c = c + d;                          \
    b = vrotr<V>(b ^ c, 7);

#define VELMORA_B3_VROUND(r)                                         \
    {                                                                \
        constexpr auto& s = kSchedule[r];                            \
        VELMORA_B3_VG(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);    \
        VELMORA_B3_VG(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);    \
        VELMORA_B3_VG(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);   \
        VELMORA_B3_VG(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);   \
        VELMORA_B3_VG(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);   \
        VELMORA_B3_VG(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]); \
        VELMORA_B3_VG(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);  \
        VELMORA_B3_VG(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);  \
    }

// Interleaves halves of a and b: (a0 b0 a1 b1 ...) from the low or high half.
template <class V, bool High>
[[gnu::always_inline]] inline V interleave(const V& a, const V& b) {
    // In the shuffle masks an index below W picks from a and one from W up picks from b: with W =
    // 4, {0, 4, 1, 5} gives a0 b0 a1 b1.
    constexpr int W = kLanes<V>;
    if constexpr (W == 4) {
        if constexpr (High)
            return __builtin_shuffle(a, b, V{2, 6, 3, 7});
        else
            return __builtin_shuffle(a, b, V{0, 4, 1, 5});
    } else if constexpr (W == 8) {
        if constexpr (High)
            return __builtin_shuffle(a, b, V{4, 12, 5, 13, 6, 14, 7, 15});
        else
            return __builtin_shuffle(a, b, V{0, 8, 1, 9, 2, 10, 3, 11});
    } else {
        static_assert(W == 16);
        if constexpr (High)
            return __builtin_shuffle(a, b, V{8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31});
        else
            return __builtin_shuffle(a, b, V{0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23});
    }
}

// Transposes a W x W matrix of words held as W row vectors: log2(W) rounds of
// the perfect shuffle.
template <class V>
[[gnu::always_inline]] inline void transpose(V* rows) {
    // With W = 4 and rows a, b, c, d, the first round gives a0 c0 a1 c1, a2 c2 a3 c3, b0 d0 b1 d1
    // and b2 d2 b3 d3. The second interleaves the first and third of these into a0 b0 c0 d0, which
    // is word 0 of every row, and so on for the others.
    constexpr int W = kLanes<V>;
#pragma GCC unroll 4
    for (int round = 1; round < W; round <<= 1) {
        // A separate array is needed because row i feeds two results, and writing in place would
        // destroy rows still to be read.
        V next[W];
#pragma GCC unroll 16
        for (int i = 0; i < W / 2; ++i) {
            next[2 * i] = interleave<V, false>(rows[i], rows[i + W / 2]);
            next[2 * i + 1] = interleave<V, true>(rows[i], rows[i + W / 2]);
        }
#pragma GCC unroll 16
        for (int i = 0; i < W; ++i) rows[i] = next[i];
    }
}

// Hashes up to W inputs of `blocks` blocks each, input j at in + j*stride,
// into chaining values written as 32 little-endian bytes each at out + 32*j.
// Chunks use counter+j and start/end flags; parents use counter 0.
template <class V>
[[gnu::always_inline]] inline void hash_many_impl(const std::uint8_t* in, std::size_t stride, std::size_t n,
                                                  std::size_t blocks, std::uint64_t counter, bool chunks,
                                                  std::uint8_t* out) {
    constexpr int W = kLanes<V>;
    const std::uint8_t* lane[W];
    // Lanes past n repeat the last input, so nothing beyond the caller's data is read: n = 3 with
    // W = 4 loads inputs 0, 1, 2, 2. n must be at least 1, or n - 1 wraps around.
    for (int j = 0; j < W; ++j) lane[j] = in + std::min<std::size_t>(j, n - 1) * stride;

    V h[8];
    // Adding a scalar to a zero vector copies it into every lane.
    for (int i = 0; i < 8; ++i) h[i] = V{} + kIV[i];
    V clo{}, chi{};
    if (chunks) {
        for (int j = 0; j < W; ++j) {
            // The lane number is added in 64 bits before the split so that a carry reaches the
            // high word: counter 0xFFFFFFFF gives lane 1 a low word of 0 and a high word of 1.
            const std::uint64_t c = counter + static_cast<std::uint64_t>(j);
            clo[j] = static_cast<std::uint32_t>(c);
            chi[j] = static_cast<std::uint32_t>(c >> 32);
        }
    }
    for (std::size_t b = 0; b < blocks; ++b) {
        V m[16];
#pragma GCC unroll 4
        for (int q = 0; q < 16 / W; ++q) {
            // Each pass loads W consecutive message words from every lane, one lane per row. After
            // the transpose, rows[t] holds word q * W + t of all lanes, the layout the rounds
            // need. Four lanes take four passes per block, eight take two and sixteen take one.
            V rows[W];
#pragma GCC unroll 16
            for (int j = 0; j < W; ++j) {
                std::memcpy(&rows[j], lane[j] + b * kBlockLen + q * W * 4, sizeof(V));
                if constexpr (std::endian::native == std::endian::big)
                    for (int k = 0; k < W; ++k) rows[j][k] = __builtin_bswap32(rows[j][k]);
            }
            transpose<V>(rows);
#pragma GCC unroll 16
            for (int t = 0; t < W; ++t) m[q * W + t] = rows[t];
        }
        // One flag value serves all lanes, as they are always at the same block of equally long
        // inputs. kRoot is never set here and the block length is fixed at 64, so the root and
        // partial blocks must go through compress instead.
        std::uint32_t flags = chunks ? 0u : kParent;
        if (chunks && b == 0) flags |= kChunkStart;
        if (chunks && b + 1 == blocks) flags |= kChunkEnd;
        V v[16] = {
            h[0],         h[1],         h[2], h[3],         h[4],
            h[5],         h[6],         h[7], V{} + kIV[0], V{} + kIV[1],
            V{} + kIV[2], V{} + kIV[3], clo,  chi,          V{} + static_cast<std::uint32_t>(kBlockLen),
            V{} + flags};
        VELMORA_B3_VROUND(0)
        VELMORA_B3_VROUND(1)
        VELMORA_B3_VROUND(2)
        VELMORA_B3_VROUND(3)
        VELMORA_B3_VROUND(4)
        VELMORA_B3_VROUND(5)
        VELMORA_B3_VROUND(6)
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) h[i] = v[i] ^ v[i + 8];
    }
    // Writes the first n lanes only, dropping the repeated ones, so out needs just 32 * n bytes.
    // All input has been read by now, which lets hash_subtree pass the same buffer as in and out.
    for (std::size_t j = 0; j < n; ++j)
        for (int i = 0; i < 8; ++i) store32(out + 32 * j + 4 * i, h[i][j]);
}

using HashManyFn = void (*)(const std::uint8_t*, std::size_t, std::size_t, std::size_t, std::uint64_t, bool,
                            std::uint8_t*);

typedef std::uint32_t V4 __attribute__((vector_size(16)));
void hash_many_4(const std::uint8_t* in, std::size_t stride, std::size_t n, std::size_t blocks,
                 std::uint64_t counter, bool chunks, std::uint8_t* out) {
    hash_many_impl<V4>(in, stride, n, blocks, counter, chunks, out);
}

#if defined(__x86_64__) || defined(__i386__)
typedef std::uint32_t V8 __attribute__((vector_size(32)));
typedef std::uint32_t V16 __attribute__((vector_size(64)));

// The target attribute lets this one function use AVX2 while the rest of the file keeps to the
// baseline. It may run only after supported() has confirmed the feature, as other processors would
// stop on an illegal instruction.
__attribute__((target("avx2"))) void hash_many_8(const std::uint8_t* in, std::size_t stride, std::size_t n,
                                                 std::size_t blocks, std::uint64_t counter, bool chunks,
                                                 std::uint8_t* out) {
    hash_many_impl<V8>(in, stride, n, blocks, counter, chunks, out);
}

__attribute__((target("avx512f"))) void hash_many_16(const std::uint8_t* in, std::size_t stride,
                                                     std::size_t n, std::size_t blocks, std::uint64_t counter,
                                                     bool chunks, std::uint8_t* out) {
    hash_many_impl<V16>(in, stride, n, blocks, counter, chunks, out);
}
#endif

// One input at a time with the scalar compression function.
void hash_many_1(const std::uint8_t* in, std::size_t stride, std::size_t n, std::size_t blocks,
                 std::uint64_t counter, bool chunks, std::uint8_t* out) {
    for (std::size_t j = 0; j < n; ++j) {
        Cv cv;
        std::copy(std::begin(kIV), std::end(kIV), cv.begin());
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint32_t flags = chunks ? 0u : kParent;
            if (chunks && b == 0) flags |= kChunkStart;
            if (chunks && b + 1 == blocks) flags |= kChunkEnd;
            // Has to match the vector kernels exactly: chunks are numbered counter + j, while
            // parents have counter 0 wherever they sit in the tree.
            compress(cv.data(), in + j * stride + b * kBlockLen, kBlockLen, chunks ? counter + j : 0, flags);
        }
        for (int i = 0; i < 8; ++i) store32(out + 32 * j + 4 * i, cv[i]);
    }
}

// lanes is the most inputs hash_subtree hands to fn in one call. For a vector kernel it must equal
// the vector width, because results are read from lanes 0 to n - 1.
struct Kernel {
    HashManyFn fn;
    std::size_t lanes;
};

// Widest first.
constexpr Kernel kKernels[] = {
#if defined(__x86_64__) || defined(__i386__)
    {hash_many_16, 16},
    {hash_many_8, 8},
#endif
    {hash_many_4, 4},
    {hash_many_1, 1},
};

bool supported(const Kernel& k) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    // Fills in the processor data that __builtin_cpu_supports reads, so the check also holds when
    // hashing starts from a static initializer. Repeated calls do no harm.
    __builtin_cpu_init();
    if (k.lanes == 16) return __builtin_cpu_supports("avx512f");
    if (k.lanes == 8) return __builtin_cpu_supports("avx2");
#endif
    return true;
}

// Takes the first entry that fits, so the order of kKernels decides. A limit of 5 gives the 4-lane
// kernel; a limit of 0 fits none and falls back to the last entry, the scalar one.
const Kernel* pick_kernel(std::size_t max_lanes) noexcept {
    for (const Kernel& k : kKernels)
        if (k.lanes <= max_lanes && supported(k)) return &k;
    return &kKernels[std::size(kKernels) - 1];
}

// Null until the first subtree is hashed or a limit is set. Relaxed order is enough because the
// pointer leads into the constant kKernels table and publishes no other data.
std::atomic<const Kernel*> g_kernel{nullptr};

const Kernel& kernel() noexcept {
    const Kernel* k = g_kernel.load(std::memory_order_relaxed);
    if (!k) {
        k = pick_kernel(16);
        g_kernel.store(k, std::memory_order_relaxed);
    }
    return *k;
}

// Hashes `count` whole chunks (a power of two, at least 2) that form one
// aligned subtree, down to the subtree's two child chaining values.
void hash_subtree(const std::uint8_t* in, std::size_t count, std::uint64_t counter, Cv& left,
                  Cv& right) noexcept {
    // Fetched once, so the whole subtree uses one width even if blake3_limit_lanes stores another
    // kernel meanwhile.
    const Kernel& k = kernel();
    // Room for 64 values of 32 bytes; a larger count would write past the end, which is why
    // State::update caps it.
    std::uint8_t cvs[kMaxSubtreeChunks * 32];
    for (std::size_t done = 0; done < count; done += k.lanes) {
        const std::size_t n = std::min(k.lanes, count - done);
        k.fn(in + done * kChunkLen, kChunkLen, n, kChunkLen / kBlockLen, counter + done, true,
             cvs + 32 * done);
    }
    // Each layer of parents reads pairs of adjacent values: 64 contiguous bytes.
    for (std::size_t nodes = count; nodes > 2; nodes /= 2) {
        // Parents overwrite the values they came from. A batch writes from 32 * done while later
        // batches read from 64 * (done + n) on, so unread values stay intact. The layers stop at
        // two nodes because their parent may be the root, which needs a flag not known here: 8
        // chunks go 8, 4, 2, leaving left over chunks 0 to 3 and right over 4 to 7.
        for (std::size_t done = 0; done < nodes / 2; done += k.lanes) {
            const std::size_t n = std::min(k.lanes, nodes / 2 - done);
            k.fn(cvs + 64 * done, 64, n, 1, 0, false, cvs + 32 * done);
        }
    }
    for (int i = 0; i < 8; ++i) {
        left[i] = load32(cvs + 4 * i);
        right[i] = load32(cvs + 32 + 4 * i);
    }
}

}  // namespace

// Holds back whatever might still turn out to be the end of the input: the last block in buf and
// the topmost values on the stack. Memory use stays fixed however long the input is.
struct Blake3::State {
    // Current chunk: its chaining value so far, the pending block (always kept
    // back until more input proves it is not the last) and its position.
    Cv cv{};
    std::uint64_t chunk_counter = 0;
    std::uint8_t buf[kBlockLen]{};
    std::size_t buf_len = 0;
    std::size_t blocks_done = 0;
    // Chaining values of completed subtrees, left to right.
    Cv stack[kMaxDepth + 1]{};
    std::size_t stack_len = 0;

    State() { reset_chunk(0); }

    void reset_chunk(std::uint64_t counter) noexcept {
        std::copy(std::begin(kIV), std::end(kIV), cv.begin());
        chunk_counter = counter;
        // The old bytes stay in buf; chunk_output copies only the first buf_len of them, so they
        // never reach a digest.
        buf_len = 0;
        blocks_done = 0;
    }

    // Ranges from 0 to 1024. A full chunk is 15 compressed blocks plus 64 bytes in buf, not 16
    // compressed blocks.
    std::size_t chunk_len() const noexcept { return blocks_done * kBlockLen + buf_len; }
    std::uint32_t start_flag() const noexcept { return blocks_done == 0 ? kChunkStart : 0; }

    // Feeds at most the rest of the current chunk.
    std::span<const std::uint8_t> chunk_update(std::span<const std::uint8_t> data) noexcept {
        std::size_t room = kChunkLen - chunk_len();
        while (!data.empty() && room > 0) {
            // A full buffer is compressed only here, where more data and more room show that
            // another block of this chunk follows. The chunk's final block is left to
            // chunk_output, which adds the end flag.
            if (buf_len == kBlockLen) {
                compress(cv.data(), buf, kBlockLen, chunk_counter, start_flag());
                ++blocks_done;
                buf_len = 0;
            }
            // Whole blocks straight from the input while more input follows them.
            while (buf_len == 0 && data.size() > kBlockLen && blocks_done + 1 < kChunkLen / kBlockLen) {
                compress(cv.data(), data.data(), kBlockLen, chunk_counter, start_flag());
                ++blocks_done;
                data = data.subspan(kBlockLen);
                room -= kBlockLen;
            }
            // Reached with a block that may be the last. For 1024 bytes on a fresh chunk, 15
            // blocks are compressed directly and the remaining 64 bytes are stored here.
            const std::size_t take = std::min({kBlockLen - buf_len, data.size(), room});
            std::memcpy(buf + buf_len, data.data(), take);
            buf_len += take;
            data = data.subspan(take);
            room -= take;
        }
        return data;
    }

    // The current chunk's output node, compressed with the given extra flags.
    Cv chunk_output(std::uint32_t extra) const noexcept {
        // The zeros pad a short block, and passing buf_len as its length keeps real trailing zeros
        // distinct from padding. Empty input becomes a zero block of length 0. Working on copies
        // leaves the state ready for more input.
        std::uint8_t block[kBlockLen]{};
        std::memcpy(block, buf, buf_len);
        Cv out = cv;
        compress(out.data(), block, static_cast<std::uint32_t>(buf_len), chunk_counter,
                 start_flag() | kChunkEnd | extra);
        return out;
    }

    // Merges completed subtrees lazily: the top value is only merged once more
    // input shows it cannot be the root's child.
    void merge_stack(std::uint64_t total_chunks) noexcept {
        // Finished subtrees follow the binary digits of the chunk count: 7 chunks are 4 + 2 + 1,
        // so three values. After 8 chunks pushed one by one, the stack covers 4, 2, 1 and 1
        // chunks; a target of popcount(8) = 1 folds them from the top into a single value.
        const auto target = static_cast<std::size_t>(std::popcount(total_chunks));
        while (stack_len > target) {
            stack[stack_len - 2] = parent_cv(stack[stack_len - 2], stack[stack_len - 1], 0);
            --stack_len;
        }
    }

    // chunk_index is the number of chunks before this value. Merging comes first because the new
    // value proves that the older ones do not end the input; the value itself stays unmerged.
    void push_cv(const Cv& value, std::uint64_t chunk_index) noexcept {
        merge_stack(chunk_index);
        stack[stack_len++] = value;
    }

    void update(std::span<const std::uint8_t> data) noexcept {
        // An open chunk has to be filled first. If that uses up the data, the chunk stays open
        // even when full, since it may be the last. If data is left over, the chunk is full and
        // cannot be the root, so it is finished with no extra flag.
        if (chunk_len() > 0) {
            data = chunk_update(data);
            if (data.empty()) return;
            push_cv(chunk_output(0), chunk_counter);
            reset_chunk(chunk_counter + 1);
        }
        // The strict comparison sends a last piece of exactly 1024 bytes to the buffer, because a
        // lone chunk needs the root flag.
        while (data.size() > kChunkLen) {
            // The largest power of two that fits: 5000 bytes round down to 4096, which is 4
            // chunks.
            std::size_t chunks = std::bit_floor(data.size()) / kChunkLen;
            // The loop after the cap halves the count until chunk_counter is a multiple of it, as
            // a subtree may start only at a multiple of its own size. At counter 6, 4 chunks
            // become 2.
            chunks = std::min(chunks, kMaxSubtreeChunks);
            while ((chunk_counter & (chunks - 1)) != 0) chunks /= 2;
            if (chunks == 1) {
                push_cv(chunk_cv(data.data(), chunk_counter), chunk_counter);
            } else {
                // The two halves are pushed separately because they may end the input, and then
                // their parent is the root. Giving right its own index keeps them apart: from
                // counter 0 with 4 chunks its index is 2, popcount 1, so left stays as it is.
                Cv left, right;
                hash_subtree(data.data(), chunks, chunk_counter, left, right);
                push_cv(left, chunk_counter);
                push_cv(right, chunk_counter + chunks / 2);
            }
            chunk_counter += chunks;
            data = data.subspan(chunks * kChunkLen);
        }
        reset_chunk(chunk_counter);
        // Remaining bytes prove that the stacked values do not end the input, so they can be
        // merged now. With nothing left, the top two must stay unmerged for finalize.
        if (!data.empty()) {
            chunk_update(data);
            merge_stack(chunk_counter);
        }
    }

    // Changes nothing in the state, so a digest may be taken midway and update continued
    // afterwards.
    Digest32 finalize() const noexcept {
        Cv root;
        if (stack_len == 0) {
            // An empty stack means that the whole input, at most 1024 bytes, is in the current
            // chunk, which is then itself the root.
            root = chunk_output(kRoot);
        } else {
            // Folds from right to left. When no chunk is open, the stack holds at least two
            // values, because a single chunk is pushed only when more bytes follow it; stack[0] is
            // therefore never the starting node.
            std::size_t i = stack_len;
            Cv node;
            if (chunk_len() > 0) {
                node = chunk_output(0);
            } else {
                // Input ended on a chunk boundary: the two top values are the root's children or below.
                node = stack[--i];
            }
            while (i > 1) node = parent_cv(stack[--i], node, 0);
            // Only this last join carries kRoot. For 3072 bytes, stack[0] covers chunks 0 and 1,
            // node is the buffered chunk 2, and this is the only join made.
            root = parent_cv(stack[0], node, kRoot);
        }
        Digest32 out;
        for (int i = 0; i < 8; ++i) store32(out.data() + 4 * i, root[i]);
        return out;
    }
};

Blake3::Blake3() : s_(std::make_unique<State>()) {}
// Defaulted here because State is a complete type only in this file, and destroying it requires
// that.
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::span<const std::uint8_t> data) noexcept {
    s_->update(data);
}

Digest32 Blake3::finalize() const noexcept {
    return s_->finalize();
}

// Applies to the whole process; hashers already running switch at their next subtree. Digests do
// not change, since every kernel computes the same chaining values.
void blake3_limit_lanes(std::size_t lanes) noexcept {
    g_kernel.store(pick_kernel(lanes), std::memory_order_relaxed);
}

Digest32 blake3(std::span<const std::uint8_t> data) {
    Blake3 h;
    h.update(data);
    return h.finalize();
}

Result<Digest32> blake3_file(const std::filesystem::path& path, std::size_t chunk) {
    // chunk is only the read size, with 0 meaning 65536 bytes; it has no effect on the digest.
    if (chunk == 0) chunk = 1 << 16;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    // Closes the descriptor on every way out from here on, including the failed read below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::vector<std::uint8_t> buf(chunk);
    Blake3 h;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the call before any byte was read, so trying again loses
            // nothing.
            if (errno == EINTR) continue;
            return fail(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
        }
        if (n == 0) break;
        // A read may return less than the buffer holds, so only the first n bytes are hashed.
        h.update({buf.data(), static_cast<std::size_t>(n)});
    }
    return h.finalize();
}

}  // namespace velmora::core

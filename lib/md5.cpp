// The md5 builtin: the MD5 message digest of a string's bytes, as 32
// lower-case hexadecimal digits.
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/run_state.h"
#include "lib/families.h"

namespace vok {

namespace {

constexpr const char* kMsgMd5Args = "md5 需要 1 个参数：字符串";
constexpr const char* kMsgMd5Kind = "md5 的参数应为字符串";

// The integer part of 2^32 × |sin(i + 1)| for i = 0 … 63.
constexpr uint32_t kSineTable[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: four per round, used in turn.
constexpr int kShifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Every amount in kShifts lies between 4 and 23, so neither shift reaches 32, which C++ leaves
// undefined for a 32-bit value.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t load_le32(const uint8_t* p) {
    // Assembles the word little-endian whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Folds one 64-byte block into the state.
void md5_block(uint32_t state[4], const uint8_t* block) {
    uint32_t m[16];
    // The block's sixteen message words, word i taken from bytes 4i to 4i+3.
    for (int i = 0; i < 16; ++i) m[i] = load_le32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        // Sixty-four steps in four rounds of sixteen; the round picks the mixing function f and
        // the order g in which message words are used, e.g. step 17 in round 1 takes word (5·17+1)
        // % 16 = 6.
        int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // The registers rotate one place per step: a takes the old d, d the old c, c the old b,
        // and only b gets a freshly mixed value; t keeps d before it is overwritten.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSineTable[i] + m[g], kShifts[round][i % 4]);
        a = t;
    }
    // Adding the block's result onto the running state chains each block into the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

std::array<uint8_t, 16> md5(std::string_view bytes) {
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    // The largest multiple of 64 not above n: for 130 bytes, two whole blocks (128 bytes) go
    // straight from the input and 2 bytes are left.
    size_t whole = n - n % 64;
    for (size_t i = 0; i < whole; i += 64) md5_block(state, data + i);
    // The tail, the 0x80 marker, zeros up to 56 bytes mod 64, then the bit
    // length little-endian: one block, or two when the tail has 56 or more.
    uint8_t last[128] = {};
    size_t tail = n - whole;
    // The tail is at most 63 bytes, so the marker always lands inside the 128-byte buffer, whose
    // unused bytes stay zero.
    if (tail) std::memcpy(last, data + whole, tail);
    last[tail] = 0x80;
    // A tail of 55 bytes puts the marker at 55 and the length at 56 to 63; a tail of 56 would put
    // the marker where the length goes, so the length moves to bytes 120 to 127 of a second block.
    size_t padded = tail < 56 ? 64 : 128;
    // The length is counted in bits, as a 64-bit value.
    uint64_t bits = static_cast<uint64_t>(n) * 8;
    for (int i = 0; i < 8; ++i) last[padded - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
    for (size_t i = 0; i < padded; i += 64) md5_block(state, last + i);
    std::array<uint8_t, 16> digest;
    // Each state word gives four digest bytes, low byte first: digest byte i is byte i % 4 of
    // state[i / 4].
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(state[i / 4] >> (8 * (i % 4)));
    return digest;
}

Value* b_md5(RunState& rs, BuiltinArgs args) {
    // The message goes in through "%s", so no character of it is read as a format directive.
    if (args.size() != 1) raise_script_error(rs, 0, 0, "%s", kMsgMd5Args);
    if (args[0]->kind != Kind::String) raise_script_error(rs, 0, 0, "%s", kMsgMd5Kind);
    // Strings are taken by their stored count, so they may hold any bytes, zeros included.
    std::array<uint8_t, 16> digest = md5(std::string_view(args[0]->as.s, static_cast<size_t>(args[0]->count)));
    static constexpr char kHex[] = "0123456789abcdef";
    char text[32];
    for (int i = 0; i < 16; ++i) {
        // Each byte becomes two hex digits, high half first: 0xa5 gives "a5"; the 32 characters
        // are passed with their length, with no terminator.
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return new_string(rs, text, sizeof text);
}

}  // namespace

void register_md5_builtins(RunState& rs) { register_builtin(rs, "md5", b_md5); }

}  // namespace vok

/*
 * Computes SHA-256 digests of byte strings. A streaming hasher collects input into a 64-byte
 * buffer and folds each full block into an eight-word state. finish pads the last block and writes
 * the state out big-endian. Callers run update any number of times, then finish; the one-shot
 * helpers do exactly that and can also give lowercase hex.
 */
#include "lib/sha256.h"

#include <cstring>

namespace vok {

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 primes.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the
// first 8 primes.
constexpr uint32_t kInitialState[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Callers pass n between 2 and 25; n of 0 would shift left by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads four bytes most significant first, so bytes 01 02 03 04 give 0x01020304.
uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Folds one 64-byte block into the state.
void sha256_block(uint32_t state[8], const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    // Extends the 16 block words to 64, each built from four earlier words; unsigned additions
    // wrap modulo 2^32.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    // Each round shifts the eight working words down one place, with t1 entering at e and t1 + t2
    // at a.
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRoundConstants[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the round result to the old state chains the blocks, so the final state depends on
    // every block in order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

Sha256::Sha256() { std::memcpy(state_, kInitialState, sizeof state_); }

void Sha256::update(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    if (n == 0) return;
    total_ += n;
    // Tops up the buffered partial block first so bytes stay in order; if it is still short of 64,
    // everything is buffered.
    if (used_) {
        size_t take = n < 64 - used_ ? n : 64 - used_;
        std::memcpy(block_ + used_, data, take);
        used_ += take;
        data += take;
        n -= take;
        if (used_ < 64) return;
        sha256_block(state_, block_);
        used_ = 0;
    }
    // Whole blocks are hashed straight from the input, and at most 63 tail bytes are kept for
    // later.
    for (; n >= 64; data += 64, n -= 64) sha256_block(state_, data);
    if (n) std::memcpy(block_, data, n);
    used_ = n;
}

std::array<uint8_t, 32> Sha256::finish() {
    // The 0x80 marker, zeros up to 56 bytes mod 64, then the bit length
    // big-endian: one more block, or two when 56 or more bytes wait.
    uint64_t bits = total_ * 8;
    // used_ is at most 63 here, so the marker fits; with 60 bytes waiting, used_ becomes 61, which
    // exceeds 56 and forces an extra block.
    block_[used_++] = 0x80;
    if (used_ > 56) {
        std::memset(block_ + used_, 0, 64 - used_);
        sha256_block(state_, block_);
        used_ = 0;
    }
    std::memset(block_ + used_, 0, 56 - used_);
    // Three input bytes give a bit length of 24, stored in the last byte.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha256_block(state_, block_);
    used_ = 0;
    std::array<uint8_t, 32> digest;
    // Byte i is taken from word i / 4, most significant byte first.
    for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(state_[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::array<uint8_t, 32> sha256(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::array<uint8_t, 32> digest = sha256(bytes);
    std::string text(64, '0');
    for (int i = 0; i < 32; ++i) {
        // The high nibble comes first, so 0xab becomes "ab".
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    return text;
}

}  // namespace vok

// Little-endian integers and IEEE 754 numbers in byte buffers: every
// multi-byte number in the table files is stored this way, whatever the
// machine.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vok::sql {

// Reads byte 3 first and shifts each lower byte in, so bytes 78 56 34 12 load as 0x12345678 on any
// machine.
inline uint32_t load_u32(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Same scheme as load_u32, over eight bytes.
inline uint64_t load_u64(const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Writes the lowest byte first, the inverse of load_u32.
inline void store_u32(char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

inline void store_u64(char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

inline void append_u32(std::string& out, uint32_t v) {
    char b[4];
    store_u32(b, v);
    out.append(b, 4);
}

inline void append_u64(std::string& out, uint64_t v) {
    char b[8];
    store_u64(b, v);
    out.append(b, 8);
}

// bit_cast moves the exact bits, so -0.0, infinities and NaN payloads come back unchanged after a
// store and load.
inline float load_f32(const char* p) { return std::bit_cast<float>(load_u32(p)); }
inline double load_f64(const char* p) { return std::bit_cast<double>(load_u64(p)); }
inline void store_f32(char* p, float v) { store_u32(p, std::bit_cast<uint32_t>(v)); }
inline void store_f64(char* p, double v) { store_u64(p, std::bit_cast<uint64_t>(v)); }

}  // namespace vok::sql

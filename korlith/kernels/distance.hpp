// The squared Euclidean distance of two float32 points, shared by the
// neighbour graph and the search over it so that both rank candidates by the
// same bytes.
//
// A distance is four sums, s0..s3, of the squared differences in dimensions
// 0, 1, 2, 3 mod 4 in increasing order, the dimensions past the last four
// added into s0, and (s0 + s1) + (s2 + s3) at the end.  The block form below
// computes many distances at once, one per vector lane, each lane summing in
// exactly that order, so that a pair comes out the same bytes whichever form
// computed it.  Nothing may fuse a multiply with its add (the build turns
// contraction off): that would round differently.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace korlith::kernels {

inline float squared_distance(const float* __restrict a, const float* __restrict b, Py_ssize_t d) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    Py_ssize_t j = 0;
    for (; j + 4 <= d; j += 4) {
        const float e0 = a[j] - b[j], e1 = a[j + 1] - b[j + 1];
        const float e2 = a[j + 2] - b[j + 2], e3 = a[j + 3] - b[j + 3];
        s0 += e0 * e0;
        s1 += e1 * e1;
        s2 += e2 * e2;
        s3 += e3 * e3;
    }
    for (; j < d; ++j) {
        const float e = a[j] - b[j];
        s0 += e * e;
    }
    return (s0 + s1) + (s2 + s3);
}

// ------------------------------------------------------------ blocks

// A block holds a few points by dimension: value j of point i at
// column[j * stride + i].  The stride is a multiple of block_lanes, and the
// lanes past the last point hold zeros, so that whole vectors can be read.
constexpr std::size_t block_lanes = 8;

inline std::size_t block_stride(std::size_t points) {
    return (points + block_lanes - 1) / block_lanes * block_lanes;
}

// Copies points ids[0..count) into a block of the given stride.
inline void gather_block(const float* points, Py_ssize_t d, const int32_t* ids, std::size_t count,
                         std::size_t stride, float* column) {
    // The points are all over memory: ask for them a few ahead.
    constexpr std::size_t ahead = 8;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + ahead < count) {
            __builtin_prefetch(points + static_cast<int64_t>(ids[i + ahead]) * d);
        }
        const float* x = points + static_cast<int64_t>(ids[i]) * d;
        for (Py_ssize_t j = 0; j < d; ++j) {
            column[static_cast<std::size_t>(j) * stride + i] = x[j];
        }
    }
    for (Py_ssize_t j = 0; j < d; ++j) {
        for (std::size_t i = count; i < block_stride(count); ++i) {
            column[static_cast<std::size_t>(j) * stride + i] = 0.0f;
        }
    }
}

namespace lanes {

// The distances of each of the first `rows` points of a block to the points
// after it: out[i * stride + j] for i < j < count.  The vectors start at
// the one holding i + 1, so a few entries at or before i are written too.
template <int W>
[[gnu::always_inline]] inline void distances_after(const float* column, std::size_t stride, Py_ssize_t d,
                                                   std::size_t rows, std::size_t count, float* out) {
    typedef float V __attribute__((vector_size(4 * W), aligned(4), may_alias));
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = (i + 1) / W * W; c < count; c += W) {
            V s0{}, s1{}, s2{}, s3{};
            const float* a = column + i;
            const float* b = column + c;
            Py_ssize_t j = 0;
            for (; j + 4 <= d; j += 4) {
                const V e0 = a[0] - *reinterpret_cast<const V*>(b);
                const V e1 = a[stride] - *reinterpret_cast<const V*>(b + stride);
                const V e2 = a[2 * stride] - *reinterpret_cast<const V*>(b + 2 * stride);
                const V e3 = a[3 * stride] - *reinterpret_cast<const V*>(b + 3 * stride);
                s0 += e0 * e0;
                s1 += e1 * e1;
                s2 += e2 * e2;
                s3 += e3 * e3;
                a += 4 * stride;
                b += 4 * stride;
            }
            for (; j < d; ++j) {
                const V e = a[0] - *reinterpret_cast<const V*>(b);
                s0 += e * e;
                a += stride;
                b += stride;
            }
            *reinterpret_cast<V*>(out + i * stride + c) = (s0 + s1) + (s2 + s3);
        }
    }
}

inline void distances_after_4(const float* column, std::size_t stride, Py_ssize_t d, std::size_t rows,
                              std::size_t count, float* out) {
    distances_after<4>(column, stride, d, rows, count, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] inline void distances_after_8(const float* column, std::size_t stride, Py_ssize_t d,
                                                      std::size_t rows, std::size_t count, float* out) {
    distances_after<8>(column, stride, d, rows, count, out);
}

typedef float V8 __attribute__((vector_size(32), aligned(4), may_alias));

// Eight rows of eight values to eight columns, c[j] holding value j of
// every row: pairs, then fours, then the two halves.
[[gnu::target("avx2"), gnu::always_inline]] inline void rows_to_columns(const V8 (&r)[8], V8 (&c)[8]) {
    V8 t[8], u[8];
    for (int g = 0; g < 8; g += 2) {
        t[g] = __builtin_shufflevector(r[g], r[g + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[g + 1] = __builtin_shufflevector(r[g], r[g + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int g = 0; g < 8; g += 4) {
        u[g] = __builtin_shufflevector(t[g], t[g + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[g + 1] = __builtin_shufflevector(t[g], t[g + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[g + 2] = __builtin_shufflevector(t[g + 1], t[g + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[g + 3] = __builtin_shufflevector(t[g + 1], t[g + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
    for (int g = 0; g < 4; ++g) {
        c[g] = __builtin_shufflevector(u[g], u[g + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        c[g + 4] = __builtin_shufflevector(u[g], u[g + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// gather_block eight points at a time: their rows are read eight values
// at a time and turned into columns, so that the loads of many points are
// in flight at once where a value at a time held them back.  The lanes past
// the last point read the first point's row again and are then cleared.
[[gnu::target("avx2")]] inline void gather_block_8(const float* points, Py_ssize_t d, const int32_t* ids,
                                                   std::size_t count, std::size_t stride, float* column) {
    typedef int32_t M __attribute__((vector_size(32), aligned(4), may_alias));
    const auto dims = static_cast<std::size_t>(d);
    for (std::size_t i = 0; i < count; i += 8) {
        const std::size_t live = std::min<std::size_t>(8, count - i);
        // The next eight, while these are moved.
        for (std::size_t g = i + 8; g < std::min(count, i + 16); ++g) {
            __builtin_prefetch(points + static_cast<int64_t>(ids[g]) * d);
        }
        const float* x[8];
        for (std::size_t g = 0; g < 8; ++g) {
            x[g] = points + static_cast<int64_t>(ids[g < live ? i + g : i]) * d;
        }
        const M keep = M{0, 1, 2, 3, 4, 5, 6, 7} < static_cast<int32_t>(live);
        std::size_t j = 0;
        for (; j + 8 <= dims; j += 8) {
            V8 r[8], c[8];
            for (std::size_t g = 0; g < 8; ++g) {
                r[g] = *reinterpret_cast<const V8*>(x[g] + j);
            }
            rows_to_columns(r, c);
            for (std::size_t e = 0; e < 8; ++e) {
                *reinterpret_cast<M*>(column + (j + e) * stride + i) = reinterpret_cast<M>(c[e]) & keep;
            }
        }
        for (; j < dims; ++j) {
            float* to = column + j * stride + i;
            for (std::size_t g = 0; g < 8; ++g) {
                to[g] = g < live ? x[g][j] : 0.0f;
            }
        }
    }
}
#endif

}  // namespace lanes

using BlockGather = void (*)(const float*, Py_ssize_t, const int32_t*, std::size_t, std::size_t, float*);
using BlockPairs = void (*)(const float*, std::size_t, Py_ssize_t, std::size_t, std::size_t, float*);

// The block forms for this machine: eight lanes where it has AVX2, four
// (any SIMD the compiler finds, else plain floats) where not, or where the
// caller asks for the portable forms.  Both give the same bytes.  Called,
// it computes a block's distances.
struct BlockDistances {
    BlockGather gather = gather_block;
    BlockPairs pairs = lanes::distances_after_4;
    // Whether the eight-lane forms were picked, for the callers that have
    // eight-lane code of their own.
    bool wide = false;

    void operator()(const float* column, std::size_t stride, Py_ssize_t d, std::size_t rows, std::size_t count,
                    float* out) const {
        pairs(column, stride, d, rows, count, out);
    }
};

inline BlockDistances block_distances(bool portable = false) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (!portable && __builtin_cpu_supports("avx2")) {
        return {lanes::gather_block_8, lanes::distances_after_8, true};
    }
#endif
    (void)portable;
    return {};
}

}  // namespace korlith::kernels

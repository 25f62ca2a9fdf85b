// The squared Euclidean distance of two float32 points, shared by the
// neighbour graph and the search over it so that both rank candidates by the
// same bytes.
#pragma once

#include <Python.h>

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

}  // namespace korlith::kernels

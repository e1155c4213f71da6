// wavelet.cpp - lifting kernels and the parallel lane passes of the 3-D wavelet transform.
#include "jvol/codec/wavelet.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "platform/threads/parallel.hpp"

namespace quarn::jvol::codec::wavelet {

namespace {

// The single-precision kernel uses the floats nearest to the double constants.
template <class T>
struct Cdf97Constants {
    T alpha = static_cast<T>(kAlpha);
    T beta = static_cast<T>(kBeta);
    T gamma = static_cast<T>(kGamma);
    T delta = static_cast<T>(kDelta);
    T k = static_cast<T>(kK);
    T inv_k = static_cast<T>(kInvK);
};

// Kernels work on W lanes at once, stored interleaved: element i of lane w is x[i * W + w].
// Every lane sees exactly the operations a lone lane would, so W only changes speed, never bits.
// Ends use whole-sample symmetric extension: s[nl] reads s[nl - 1], d[-1] reads d[0], d[nh] reads d[nh - 1].

// d[i] = (s[i] + s[min(i + 1, nl - 1)]) * c + d[i]
template <class T, std::size_t W>
void lift_high(T* __restrict d, const T* __restrict s, std::size_t nl, std::size_t nh, T c) {
    const std::size_t body = std::min(nh, nl - 1);
    for (std::size_t i = 0; i < body; ++i)
        for (std::size_t w = 0; w < W; ++w) d[i * W + w] = (s[i * W + w] + s[(i + 1) * W + w]) * c + d[i * W + w];
    for (std::size_t i = body; i < nh; ++i)
        for (std::size_t w = 0; w < W; ++w)
            d[i * W + w] = (s[i * W + w] + s[(nl - 1) * W + w]) * c + d[i * W + w];
}

// s[0] = (d[0] * 2) * c + s[0];  s[i] = (d[i - 1] + d[min(i, nh - 1)]) * c + s[i]
template <class T, std::size_t W>
void lift_low(T* __restrict s, const T* __restrict d, std::size_t nl, std::size_t nh, T c) {
    for (std::size_t w = 0; w < W; ++w) s[w] = (d[w] * T(2)) * c + s[w];
    const std::size_t body = std::min(nl, nh);
    for (std::size_t i = 1; i < body; ++i)
        for (std::size_t w = 0; w < W; ++w) s[i * W + w] = (d[(i - 1) * W + w] + d[i * W + w]) * c + s[i * W + w];
    for (std::size_t i = std::max<std::size_t>(body, 1); i < nl; ++i)
        for (std::size_t w = 0; w < W; ++w)
            s[i * W + w] = (d[(i - 1) * W + w] + d[(nh - 1) * W + w]) * c + s[i * W + w];
}

// LeGall 5/3 predict: d[i] -/+= floor((s[i] + s[min(i + 1, nl - 1)]) * 0.5)
template <class T, std::size_t W, bool kAdd>
void legall_high(T* __restrict d, const T* __restrict s, std::size_t nl, std::size_t nh) {
    auto apply = [](T& x, T v) { x = kAdd ? x + v : x - v; };
    const std::size_t body = std::min(nh, nl - 1);
    for (std::size_t i = 0; i < body; ++i)
        for (std::size_t w = 0; w < W; ++w)
            apply(d[i * W + w], std::floor((s[i * W + w] + s[(i + 1) * W + w]) * T(0.5)));
    for (std::size_t i = body; i < nh; ++i)
        for (std::size_t w = 0; w < W; ++w)
            apply(d[i * W + w], std::floor((s[i * W + w] + s[(nl - 1) * W + w]) * T(0.5)));
}

// LeGall 5/3 update: s[i] +/-= floor((d[i - 1] + d[min(i, nh - 1)] + 2) * 0.25), d[-1] reading d[0]
template <class T, std::size_t W, bool kAdd>
void legall_low(T* __restrict s, const T* __restrict d, std::size_t nl, std::size_t nh) {
    auto apply = [](T& x, T v) { x = kAdd ? x + v : x - v; };
    for (std::size_t w = 0; w < W; ++w) apply(s[w], std::floor((d[w] * T(2) + T(2)) * T(0.25)));
    const std::size_t body = std::min(nl, nh);
    for (std::size_t i = 1; i < body; ++i)
        for (std::size_t w = 0; w < W; ++w)
            apply(s[i * W + w], std::floor((d[(i - 1) * W + w] + d[i * W + w] + T(2)) * T(0.25)));
    for (std::size_t i = std::max<std::size_t>(body, 1); i < nl; ++i)
        for (std::size_t w = 0; w < W; ++w)
            apply(s[i * W + w], std::floor((d[(i - 1) * W + w] + d[(nh - 1) * W + w] + T(2)) * T(0.25)));
}

template <class T, std::size_t W>
void scale(T* __restrict x, std::size_t count, T factor) {
    for (std::size_t i = 0; i < count * W; ++i) x[i] = x[i] * factor;
}

template <class T, std::size_t W>
void forward_lanes(T* __restrict x, T* __restrict scratch, std::size_t n, bool cdf97) {
    if (n < 2) return;
    const std::size_t nl = (n + 1) / 2, nh = n / 2;
    T* s = scratch;
    T* d = scratch + nl * W;
    for (std::size_t i = 0; i < nl; ++i)
        for (std::size_t w = 0; w < W; ++w) s[i * W + w] = x[(2 * i) * W + w];
    for (std::size_t i = 0; i < nh; ++i)
        for (std::size_t w = 0; w < W; ++w) d[i * W + w] = x[(2 * i + 1) * W + w];
    if (cdf97) {
        const Cdf97Constants<T> c;
        lift_high<T, W>(d, s, nl, nh, c.alpha);
        lift_low<T, W>(s, d, nl, nh, c.beta);
        lift_high<T, W>(d, s, nl, nh, c.gamma);
        lift_low<T, W>(s, d, nl, nh, c.delta);
        scale<T, W>(s, nl, c.k);
        scale<T, W>(d, nh, c.inv_k);
    } else {
        legall_high<T, W, false>(d, s, nl, nh);
        legall_low<T, W, true>(s, d, nl, nh);
    }
    // [s | d] already lies in scratch in the output order.
    std::memcpy(x, scratch, n * W * sizeof(T));
}

template <class T, std::size_t W>
void inverse_lanes(T* __restrict x, T* __restrict scratch, std::size_t n, bool cdf97) {
    if (n < 2) return;
    const std::size_t nl = (n + 1) / 2, nh = n / 2;
    std::memcpy(scratch, x, n * W * sizeof(T));
    T* s = scratch;
    T* d = scratch + nl * W;
    if (cdf97) {
        const Cdf97Constants<T> c;
        scale<T, W>(s, nl, c.inv_k);
        scale<T, W>(d, nh, c.k);
        lift_low<T, W>(s, d, nl, nh, -c.delta);
        lift_high<T, W>(d, s, nl, nh, -c.gamma);
        lift_low<T, W>(s, d, nl, nh, -c.beta);
        lift_high<T, W>(d, s, nl, nh, -c.alpha);
    } else {
        legall_low<T, W, false>(s, d, nl, nh);
        legall_high<T, W, true>(d, s, nl, nh);
    }
    for (std::size_t i = 0; i < nl; ++i)
        for (std::size_t w = 0; w < W; ++w) x[(2 * i) * W + w] = s[i * W + w];
    for (std::size_t i = 0; i < nh; ++i)
        for (std::size_t w = 0; w < W; ++w) x[(2 * i + 1) * W + w] = d[i * W + w];
}

template <class T, std::size_t W>
void run_kernel(LaneKernel kernel, T* x, T* scratch, std::size_t n, bool cdf97) {
    if (kernel == LaneKernel::Forward)
        forward_lanes<T, W>(x, scratch, n, cdf97);
    else
        inverse_lanes<T, W>(x, scratch, n, cdf97);
}

// Strided lanes are handled this many at a time: neighbouring lanes sit next to each other in
// memory, so each gathered row is one contiguous read (a cache line of doubles).
constexpr std::size_t kLaneGroup = 8;

// Transforms `columns` neighbouring lanes of length n whose element i of lane c lies at
// origin[i * stride + c]: gathered into `tile`, transformed there, scattered back.
template <class T>
void strided_lanes(T* origin, std::size_t stride, std::size_t n, std::size_t columns, LaneKernel kernel,
                   bool cdf97, T* tile, T* scratch) {
    std::size_t c = 0;
    for (; c + kLaneGroup <= columns; c += kLaneGroup) {
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(tile + i * kLaneGroup, origin + i * stride + c, kLaneGroup * sizeof(T));
        run_kernel<T, kLaneGroup>(kernel, tile, scratch, n, cdf97);
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(origin + i * stride + c, tile + i * kLaneGroup, kLaneGroup * sizeof(T));
    }
    for (; c < columns; ++c) {
        for (std::size_t i = 0; i < n; ++i) tile[i] = origin[i * stride + c];
        run_kernel<T, 1>(kernel, tile, scratch, n, cdf97);
        for (std::size_t i = 0; i < n; ++i) origin[i * stride + c] = tile[i];
    }
}

// One parallel loop over `outer` indices; each piece gets its own tile and scratch (sized for at most
// kLaneGroup lanes and never more lanes than the box has, so all pieces running at once hold little more
// than their own lanes). One index per piece: its work, a whole plane of lanes, dwarfs the two small
// allocations, and deep levels with few planes still spread over every thread.
constexpr std::size_t kOuterIndicesPerPiece = 1;

template <class T, class Body>
Status parallel_lanes(std::size_t outer, std::size_t tile_len, std::size_t scratch_len, Body body) {
    return parallel_for(outer, kOuterIndicesPerPiece, [&](std::size_t begin, std::size_t end) -> Status {
        try {
            std::vector<T> tile(tile_len), scratch(scratch_len);
            for (std::size_t i = begin; i != end; ++i) body(i, tile.data(), scratch.data());
        } catch (const std::bad_alloc&) {
            return Error::allocation_failed("wavelet scratch lanes");
        }
        return {};
    });
}

template <class T>
Status lanes_axis2(NdArray<T>& v, const Shape3& box, LaneKernel kernel, bool cdf97) {
    const std::size_t b0 = box[0], b1 = box[1], b2 = box[2];
    if (b2 < 2 || b0 == 0 || b1 == 0) return {};
    const std::size_t n1 = v.shape()[1], n2 = v.shape()[2];
    T* data = v.block_data();
    // Contiguous lanes run in place: the kernel only touches its own lane.
    return parallel_lanes<T>(b0, 0, b2, [&](std::size_t i0, T*, T* scratch) {
        for (std::size_t i1 = 0; i1 < b1; ++i1) run_kernel<T, 1>(kernel, data + (i0 * n1 + i1) * n2, scratch, b2, cdf97);
    });
}

template <class T>
Status lanes_axis1(NdArray<T>& v, const Shape3& box, LaneKernel kernel, bool cdf97) {
    const std::size_t b0 = box[0], b1 = box[1], b2 = box[2];
    if (b1 < 2 || b0 == 0 || b2 == 0) return {};
    const std::size_t n1 = v.shape()[1], n2 = v.shape()[2];
    T* data = v.block_data();
    const std::size_t group_len = b1 * std::min(kLaneGroup, b2);
    return parallel_lanes<T>(b0, group_len, group_len, [&](std::size_t i0, T* tile, T* scratch) {
        strided_lanes<T>(data + i0 * n1 * n2, n2, b1, b2, kernel, cdf97, tile, scratch);
    });
}

template <class T>
Status lanes_axis0(NdArray<T>& v, const Shape3& box, LaneKernel kernel, bool cdf97) {
    const std::size_t b0 = box[0], b1 = box[1], b2 = box[2];
    if (b0 < 2 || b1 == 0 || b2 == 0) return {};
    const std::size_t n1 = v.shape()[1], n2 = v.shape()[2];
    T* data = v.block_data();
    const std::size_t group_len = b0 * std::min(kLaneGroup, b2);
    return parallel_lanes<T>(b1, group_len, group_len, [&](std::size_t i1, T* tile, T* scratch) {
        strided_lanes<T>(data + i1 * n2, n1 * n2, b0, b2, kernel, cdf97, tile, scratch);
    });
}

bool any_lane_to_transform(const Shape3& box) { return box[0] >= 2 || box[1] >= 2 || box[2] >= 2; }

// Ceil-halving reaches 1 after at most 64 steps, so deeper levels only see lanes of length 1.
constexpr std::uint64_t kMaxEffectiveLevels = 64;

template <class T>
Status inverse_levels(NdArray<T>& v, std::uint64_t levels, bool cdf97) {
    levels = std::min(levels, kMaxEffectiveLevels);
    for (std::uint64_t j = levels; j-- > 0;) {
        const Shape3 box = level_size(volume_shape(v), j);
        if (!any_lane_to_transform(box)) continue;
        QUARN_TRY_STATUS(lanes_axis0<T>(v, box, LaneKernel::Inverse, cdf97));
        QUARN_TRY_STATUS(lanes_axis1<T>(v, box, LaneKernel::Inverse, cdf97));
        QUARN_TRY_STATUS(lanes_axis2<T>(v, box, LaneKernel::Inverse, cdf97));
    }
    return {};
}

}  // namespace

void forward_1d(std::span<double> lane, std::span<double> scratch, bool cdf97) {
    forward_lanes<double, 1>(lane.data(), scratch.data(), lane.size(), cdf97);
}
void inverse_1d(std::span<double> lane, std::span<double> scratch, bool cdf97) {
    inverse_lanes<double, 1>(lane.data(), scratch.data(), lane.size(), cdf97);
}
void inverse_1d_f32(std::span<float> lane, std::span<float> scratch, bool cdf97) {
    inverse_lanes<float, 1>(lane.data(), scratch.data(), lane.size(), cdf97);
}

Status transform_lanes_axis0(NdArray<double>& v, const Shape3& box, LaneKernel k, bool cdf97) {
    return lanes_axis0<double>(v, box, k, cdf97);
}
Status transform_lanes_axis1(NdArray<double>& v, const Shape3& box, LaneKernel k, bool cdf97) {
    return lanes_axis1<double>(v, box, k, cdf97);
}
Status transform_lanes_axis2(NdArray<double>& v, const Shape3& box, LaneKernel k, bool cdf97) {
    return lanes_axis2<double>(v, box, k, cdf97);
}
Status transform_lanes_axis0_f32(NdArray<float>& v, const Shape3& box, LaneKernel k, bool cdf97) {
    return lanes_axis0<float>(v, box, k, cdf97);
}
Status transform_lanes_axis1_f32(NdArray<float>& v, const Shape3& box, LaneKernel k, bool cdf97) {
    return lanes_axis1<float>(v, box, k, cdf97);
}
Status transform_lanes_axis2_f32(NdArray<float>& v, const Shape3& box, LaneKernel k, bool cdf97) {
    return lanes_axis2<float>(v, box, k, cdf97);
}

Shape3 level_size(const Shape3& shape, std::uint64_t level) {
    Shape3 s = shape;
    for (std::uint64_t l = 0; l < std::min(level, kMaxEffectiveLevels); ++l)
        for (auto& a : s) a = a / 2 + a % 2;  // ceil(a / 2) without overflow
    return s;
}

Status forward_3d(NdArray<double>& v, std::uint64_t levels) {
    Shape3 box = volume_shape(v);
    for (std::uint64_t l = 0; l < levels && any_lane_to_transform(box); ++l) {
        QUARN_TRY_STATUS(lanes_axis2<double>(v, box, LaneKernel::Forward, true));
        QUARN_TRY_STATUS(lanes_axis1<double>(v, box, LaneKernel::Forward, true));
        QUARN_TRY_STATUS(lanes_axis0<double>(v, box, LaneKernel::Forward, true));
        box = level_size(box, 1);
    }
    return {};
}

Status inverse_3d(NdArray<double>& v, std::uint64_t levels, WaveletKind kind) {
    return inverse_levels<double>(v, levels, kind == WaveletKind::Cdf97);
}

Status inverse_3d_f32(NdArray<float>& v, WaveletKind kind, std::uint64_t levels) {
    return inverse_levels<float>(v, levels, kind == WaveletKind::Cdf97);
}

}  // namespace quarn::jvol::codec::wavelet

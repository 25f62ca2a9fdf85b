// Typed array views: a parameter or local bound to another object's memory.
//
// A view has a fixed element type and number of dimensions (1 or 2) and is
// one of two kinds:
//
//   ContigView<E, ND>            any buffer exporter, row-major contiguous,
//                                always requested writable;
//   ArrayView<E, ND, Writable>   a numpy.ndarray (or subclass), any strides,
//                                requested writable only when `Writable`.
//
// None binds an empty view: no object, no data, every extent 0.  Binding and
// assignment return false with the exception set; the view then keeps what it
// held before (see `assign` for the one exception to that).  The destructor
// gives the buffer export back, so a failing function only has to return.
//
// Element access is plain address arithmetic with no checks: each algorithm
// is responsible for keeping its indices inside the extents.  Reads and
// writes go through memcpy because exporters may hand out unaligned memory.
#pragma once

#include "numpy_api.hpp"

#include <cstdint>
#include <cstring>

namespace korlith::frame {

// What a format character or an element type holds, for format matching.
enum class ValueKind : unsigned char {
    signed_int,
    unsigned_int,
    real,
    character,  // 'c': stands for any element type of its size
    object,
    pointer,
};

// Element types, named as they appear in messages.  Two names may share a
// C type (int64_t and ITYPE_t): a view's messages name the one it was
// declared with.
template <class T, ValueKind K>
struct Element {
    using type = T;
    static constexpr ValueKind kind = K;
    static constexpr Py_ssize_t size = sizeof(T);
};
struct Double : Element<double, ValueKind::real> {
    static constexpr const char* name = "double";
};
struct Float64 : Element<double, ValueKind::real> {
    static constexpr const char* name = "float64_t";
};
struct Float32 : Element<float, ValueKind::real> {
    static constexpr const char* name = "float32_t";
};
struct Int : Element<int32_t, ValueKind::signed_int> {
    static constexpr const char* name = "int";
};
struct Int64 : Element<int64_t, ValueKind::signed_int> {
    static constexpr const char* name = "int64_t";
};
struct IType : Element<int64_t, ValueKind::signed_int> {
    static constexpr const char* name = "ITYPE_t";
};
struct UInt8 : Element<uint8_t, ValueKind::unsigned_int> {
    static constexpr const char* name = "uint8_t";
};

// Creates the type of the objects that hand a contiguous view to Python
// code, and decides whether exact ndarrays may skip the buffer request.
// Called by the exec step once `ndarray_type` is set; false with an
// exception set on failure.  Adds nothing to the module's namespace.
bool views_init(PyObject* module);

namespace detail {

// The part of an element type that acceptance needs, shared by every view
// so the acceptance code exists once, not once per template instance.
struct ElementInfo {
    const char* name;
    ValueKind kind;
    Py_ssize_t size;
};

template <class E>
inline constexpr ElementInfo element_info{E::name, E::kind,
                                          static_cast<Py_ssize_t>(sizeof(typename E::type))};

// What a bound view holds.  `owner` is null exactly when the view is empty.
// The buffer export is held in `buf` (`buf.obj` non-null) until a wrapper
// handed to Python code shares it; it then lives in the holder `shared`,
// which the view and each wrapper reference.  An exact ndarray bound
// without a buffer request holds only `owner`.
struct Binding {
    char* data = nullptr;
    Py_ssize_t strides[2] = {0, 0};
    Py_ssize_t shape[2] = {0, 0};
    PyObject* owner = nullptr;
    // Sharing moves the export but changes nothing a view shows, so a view
    // handed over through a const reference can still share it.
    mutable Py_buffer buf{};
    mutable PyObject* shared = nullptr;

    Binding() noexcept = default;
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    Binding(Binding&& other) noexcept { take(other); }
    Binding& operator=(Binding&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~Binding() { release(); }

    void release() noexcept {
        if (owner != nullptr) {
            release_slow();
        }
    }
    // Gives the buffer export back but keeps the object (and so its place
    // as the local's value), as an assignment needs before it re-binds.
    void release_export() noexcept;

private:
    void release_slow() noexcept;
    // Moves `other` into this empty binding and leaves `other` empty.
    void take(Binding& other) noexcept;
};

// Each replaces what `b` holds only on success, except `assign_array` (see
// ArrayView::assign).
bool assign_contiguous(Binding& b, PyObject* obj, int nd, const ElementInfo& e);
bool bind_array_param(Binding& b, PyObject* obj, const char* param_name, int nd,
                      const ElementInfo& e, bool writable);
bool assign_array(Binding& b, PyObject* obj, int nd, const ElementInfo& e, bool writable);
// A new reference: None for an empty view, else a buffer-exporting wrapper of
// the whole view (row < 0) or of one row of a two-dimensional view.
PyObject* wrap_contiguous(const Binding& b, int nd, Py_ssize_t row);

template <class T>
inline T load(const char* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline void store(char* p, T v) noexcept {
    std::memcpy(p, &v, sizeof(T));
}

}  // namespace detail

// A row-major contiguous view of any buffer exporter, requested writable.
template <class E, int ND>
class ContigView {
    static_assert(ND == 1 || ND == 2, "views have one or two dimensions");

public:
    using value_type = typename E::type;

    ContigView() noexcept = default;
    ContigView(const ContigView&) = delete;
    ContigView& operator=(const ContigView&) = delete;
    ContigView(ContigView&&) noexcept = default;
    ContigView& operator=(ContigView&&) noexcept = default;

    // A parameter: None binds the empty view; any exporter is accepted.
    bool bind_param(PyObject* obj, const char* /*param_name*/) { return assign(obj); }

    // A local: on failure the view keeps what it held.  Null is the failed
    // call that should have produced the value; its exception stays set.
    bool assign(PyObject* obj) {
        return obj != nullptr && detail::assign_contiguous(b_, obj, ND, detail::element_info<E>);
    }

    Py_ssize_t extent(int d) const noexcept { return b_.shape[d]; }
    Py_ssize_t stride(int d) const noexcept { return b_.strides[d]; }
    bool empty() const noexcept { return b_.owner == nullptr; }
    char* data() const noexcept { return b_.data; }

    // The last dimension is dense, so its step is a constant.
    value_type operator()(Py_ssize_t i) const noexcept
        requires(ND == 1)
    {
        return detail::load<value_type>(b_.data + i * step);
    }
    value_type operator()(Py_ssize_t i, Py_ssize_t j) const noexcept
        requires(ND == 2)
    {
        return detail::load<value_type>(b_.data + i * b_.strides[0] + j * step);
    }
    void set(Py_ssize_t i, value_type v) const noexcept
        requires(ND == 1)
    {
        detail::store<value_type>(b_.data + i * step, v);
    }
    void set(Py_ssize_t i, Py_ssize_t j, value_type v) const noexcept
        requires(ND == 2)
    {
        detail::store<value_type>(b_.data + i * b_.strides[0] + j * step, v);
    }

    // The view as Python code sees it (new reference): None when empty,
    // else an object exporting the same memory that keeps it alive.
    PyObject* to_python() const { return detail::wrap_contiguous(b_, ND, -1); }

    // Row i of a two-dimensional view, as a one-dimensional exporter.
    PyObject* to_python_row(Py_ssize_t i) const
        requires(ND == 2)
    {
        return detail::wrap_contiguous(b_, ND, i);
    }

private:
    static constexpr Py_ssize_t step = sizeof(value_type);
    detail::Binding b_;
};

// A view of a numpy.ndarray with any strides; written only when `Writable`.
template <class E, int ND, bool Writable>
class ArrayView {
    static_assert(ND == 1 || ND == 2, "views have one or two dimensions");

public:
    using value_type = typename E::type;

    ArrayView() noexcept = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ArrayView(ArrayView&&) noexcept = default;
    ArrayView& operator=(ArrayView&&) noexcept = default;

    // A parameter: None, or an ndarray (subclasses too) that gives a buffer
    // of this element type and dimension count.
    bool bind_param(PyObject* obj, const char* param_name) {
        return detail::bind_array_param(b_, obj, param_name, ND, detail::element_info<E>,
                                        Writable);
    }

    // A local.  On failure the view keeps the array it held before, unless
    // even that can no longer be re-acquired; it is then empty.
    // Null is the failed call that should have produced the value.
    bool assign(PyObject* obj) {
        return obj != nullptr &&
               detail::assign_array(b_, obj, ND, detail::element_info<E>, Writable);
    }

    Py_ssize_t extent(int d) const noexcept { return b_.shape[d]; }
    Py_ssize_t stride(int d) const noexcept { return b_.strides[d]; }
    bool empty() const noexcept { return b_.owner == nullptr; }
    char* data() const noexcept { return b_.data; }

    value_type operator()(Py_ssize_t i) const noexcept
        requires(ND == 1)
    {
        return detail::load<value_type>(b_.data + i * b_.strides[0]);
    }
    value_type operator()(Py_ssize_t i, Py_ssize_t j) const noexcept
        requires(ND == 2)
    {
        return detail::load<value_type>(b_.data + i * b_.strides[0] + j * b_.strides[1]);
    }
    void set(Py_ssize_t i, value_type v) const noexcept
        requires(ND == 1 && Writable)
    {
        detail::store<value_type>(b_.data + i * b_.strides[0], v);
    }
    void set(Py_ssize_t i, Py_ssize_t j, value_type v) const noexcept
        requires(ND == 2 && Writable)
    {
        detail::store<value_type>(b_.data + i * b_.strides[0] + j * b_.strides[1], v);
    }

    // The array the local holds (borrowed): None when empty.
    PyObject* object() const noexcept { return b_.owner != nullptr ? b_.owner : Py_None; }

private:
    detail::Binding b_;
};

}  // namespace korlith::frame

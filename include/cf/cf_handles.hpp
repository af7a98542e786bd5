// Ownership helpers over the core library's C handles, used by the component, the plug-ins,
// the tools and the tests, so that every path gives back what it took.
#ifndef CF_HANDLES_HPP
#define CF_HANDLES_HPP

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>

#include "cf_core.h"
#include "cf_interfaces.h"

namespace cf {

// One template over a traits type (close, invalid) for handles owned exactly once.
template <class Traits>
class unique_handle {
public:
    using pointer = typename Traits::pointer;

    unique_handle() noexcept = default;
    explicit unique_handle(pointer value) noexcept : value_(value) {}
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    unique_handle(unique_handle&& other) noexcept : value_(other.detach()) {}
    unique_handle& operator=(unique_handle&& other) noexcept
    {
        if (this != &other) reset(other.detach());
        return *this;
    }
    ~unique_handle() { reset(); }

    pointer get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Traits::invalid(); }
    void reset(pointer value = Traits::invalid()) noexcept
    {
        pointer old = std::exchange(value_, value);
        if (old != Traits::invalid()) Traits::close(old);
    }
    // Releases the current handle before handing out the address.
    pointer* put() noexcept
    {
        reset();
        return &value_;
    }
    [[nodiscard]] pointer detach() noexcept { return std::exchange(value_, Traits::invalid()); }

private:
    pointer value_ = Traits::invalid();
};

struct string_traits {
    using pointer = CFSTR;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer s) noexcept { (void)CfDestroyString(s); }
};
struct array_traits {
    using pointer = CfSafeArray*;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer a) noexcept { (void)CfSafeArrayDestroy(a); }
};

using unique_string = unique_handle<string_traits>;
using unique_array = unique_handle<array_traits>;

// A variant that is initialised on construction and cleared on every way out.
class unique_variant {
public:
    unique_variant() noexcept { (void)CfVariantInit(&value_); }
    unique_variant(const unique_variant&) = delete;
    unique_variant& operator=(const unique_variant&) = delete;
    ~unique_variant() { (void)CfVariantClear(&value_); }

    CfVariant* get() noexcept { return &value_; }
    const CfVariant* get() const noexcept { return &value_; }
    CfVariant* operator->() noexcept { return &value_; }
    uint16_t vt() const noexcept { return value_.vt; }
    CFRESULT clear() noexcept { return CfVariantClear(&value_); }
    // Hands the 16 bytes to the caller, leaving this variant empty.
    [[nodiscard]] CfVariant detach() noexcept
    {
        CfVariant out = value_;
        (void)CfVariantInit(&value_);
        return out;
    }

private:
    CfVariant value_;
};

// One access to a safe array's storage, ended when the scope ends.
class array_access {
public:
    explicit array_access(CfSafeArray* array) noexcept : array_(array)
    {
        if (CF_FAILED(CfSafeArrayAccessData(array_, &data_))) {
            array_ = nullptr;
            data_ = nullptr;
        }
    }
    array_access(const array_access&) = delete;
    array_access& operator=(const array_access&) = delete;
    ~array_access()
    {
        if (array_ != nullptr) (void)CfSafeArrayUnaccessData(array_);
    }
    bool accessed() const noexcept { return array_ != nullptr; }
    void* data() const noexcept { return data_; }

private:
    CfSafeArray* array_;
    void* data_ = nullptr;
};

// Interface reference: construction from a raw pointer adds a reference, moving does not,
// put() releases the old pointer before handing out the address, attach() adopts, detach()
// gives the reference away.
template <class T>
class com_ptr {
public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}
    explicit com_ptr(T* p) noexcept : p_(p)
    {
        if (p_ != nullptr) p_->AddRef();
    }
    com_ptr(const com_ptr& other) noexcept : com_ptr(other.p_) {}
    com_ptr(com_ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    com_ptr& operator=(com_ptr other) noexcept
    {
        std::swap(p_, other.p_);
        return *this;
    }
    ~com_ptr() { reset(); }

    static com_ptr attach(T* p) noexcept
    {
        com_ptr out;
        out.p_ = p;
        return out;
    }
    [[nodiscard]] T* detach() noexcept { return std::exchange(p_, nullptr); }
    void reset() noexcept
    {
        if (T* old = std::exchange(p_, nullptr)) old->Release();
    }
    T** put() noexcept
    {
        reset();
        return &p_;
    }
    void** put_void() noexcept { return reinterpret_cast<void**>(put()); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// A raw table operation's answer to a failure: the one converter from exceptions to results.
inline CFRESULT result_from_exception() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return RESULT_OUT_OF_MEMORY;
    } catch (const std::invalid_argument&) {
        return RESULT_INVALID_ARG;
    } catch (...) {
        return RESULT_FAIL;
    }
}

// What `guarded` stopped, as its report hook sees it: the standard exception (null for any other
// thrown object) and the result the converter answers for it.
struct Failure {
    const std::exception* error;
    CFRESULT result;
};

// Runs f and turns anything it throws into a result code; f returns a CFRESULT. `report` is told
// of the failure while the exception is still alive, before anything is answered, and its answer
// is the result: an operation traces there with its own message and picks its own code. What the
// report throws becomes a result in turn.
template <class F, class Report>
CFRESULT guarded(F&& f, Report&& report) noexcept
{
    try {
        try {
            return std::forward<F>(f)();
        } catch (const std::exception& error) {
            return std::forward<Report>(report)(Failure{&error, result_from_exception()});
        } catch (...) {
            return std::forward<Report>(report)(Failure{nullptr, result_from_exception()});
        }
    } catch (...) {
        return result_from_exception();
    }
}

// Runs f and answers what it throws as the converter maps it.
template <class F>
CFRESULT guarded(F&& f) noexcept
{
    return guarded(std::forward<F>(f), [](const Failure& failure) noexcept { return failure.result; });
}

}  // namespace cf

#define CF_RETURN_IF_FAILED(expr)              \
    do {                                       \
        const CFRESULT cf_result_ = (expr);    \
        if (CF_FAILED(cf_result_)) return cf_result_; \
    } while (0)

#endif  // CF_HANDLES_HPP

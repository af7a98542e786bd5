// cf::implements<Derived, Interfaces...>: the one implementation of AddRef, Release and
// QueryInterface. The class derives from its interfaces through it and names, in a table, every
// identifier it answers and the interface that answers it; the count starts at 0, rises with a
// relaxed increment and falls with an acq_rel decrement, and the last Release destroys the object.
//
// Where the classes must differ, the class says so:
// - `static constexpr CFRESULT null_iid_result`: what a null identifier answers (RESULT_NO_INTERFACE
//   unless given; the data sources answer RESULT_INVALID_ARG);
// - `ICfUnknown* interface_outside_table(const CfGuid* iid) noexcept`: an interface outside the table
//   (its side effects included), asked after the table; the answer shares the object's count;
// - `void Destroy(uint32_t flags) noexcept`: the class's own destructor slot, which Release calls
//   with bit 0 set instead of deleting the object;
// - `cf::counter_in_class` as the first of the interfaces: the class keeps its counter among its
//   own fields as `references_` (a cf::CCfAtomicRefCount), where its pinned layout places it.
// A class whose hooks, constructor or destructor are private befriends cf::access.
#ifndef CF_CXX_IMPLEMENTS_H
#define CF_CXX_IMPLEMENTS_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "cf/cf_guid.h"
#include "cf/cf_handles.hpp"
#include "cf/cf_interfaces.h"
#include "framework/cxx/atomic_ref_count.h"

namespace cf {

// Marks a class that keeps its counter as its own field `references_`.
struct counter_in_class {};

// One row of a class's interface table: an identifier, and the place in the class's interface
// list of the interface that answers it.
struct interface_row {
    const CfGuid* iid;
    std::size_t index;
};

// What implements<> and make<> reach inside a class that keeps them private.
struct access {
    template <class T>
    static CCfAtomicRefCount& counter(T& object) noexcept
    {
        return object.references_;
    }
    template <class T>
    static void destroy(T* object) noexcept
    {
        if constexpr (requires { object->Destroy(1u); })
            object->Destroy(1u);
        else
            delete object;
    }
    template <class T>
    static ICfUnknown* interface_outside_table(T& object, const CfGuid* iid) noexcept
    {
        if constexpr (requires { object.interface_outside_table(iid); })
            return object.interface_outside_table(iid);
        else
            return nullptr;
    }
    template <class T>
    static constexpr CFRESULT null_iid_result() noexcept
    {
        if constexpr (requires { T::null_iid_result; })
            return T::null_iid_result;
        else
            return RESULT_NO_INTERFACE;
    }
    template <class T>
    static constexpr const auto& interface_table() noexcept
    {
        return T::interface_table;
    }
    template <class T, class... Args>
    static T* create(Args&&... args)
    {
        return new T(std::forward<Args>(args)...);
    }
};

namespace detail {

struct own_counter {
    CCfAtomicRefCount references_;
};
struct class_counter {};

template <class Wanted, class... Interfaces>
constexpr std::size_t index_of() noexcept
{
    std::size_t index = 0;
    const bool found = ((std::is_same_v<Wanted, Interfaces> ? true : (++index, false)) || ...);
    return found ? index : sizeof...(Interfaces);
}

template <class Derived, class Counter, class... Interfaces>
class identity : public Interfaces..., private Counter {
public:
    uint32_t CF_CALL AddRef() noexcept final { return identity_counter().increment(); }

    uint32_t CF_CALL Release() noexcept final
    {
        static_assert(!std::is_destructible_v<Derived>, "a counted object is destroyed only by its last Release");
        const uint32_t now = identity_counter().decrement();
        if (now == 0) access::destroy(static_cast<Derived*>(this));
        return now;
    }

    // Null address: RESULT_NULL_POINTER, nothing written. Otherwise the variable is set first:
    // the answering interface with one reference more, or null.
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept final
    {
        if (out == nullptr) return RESULT_NULL_POINTER;
        *out = nullptr;
        if (iid == nullptr) return access::null_iid_result<Derived>();
        for (const interface_row& row : access::interface_table<Derived>()) {
            if (CfGuidEqual(iid, row.iid)) return identity_answer(identity_interface_at(row.index), out);
        }
        if (ICfUnknown* further = access::interface_outside_table(*static_cast<Derived*>(this), iid))
            return identity_answer(further, out);
        return RESULT_NO_INTERFACE;
    }

protected:
    identity() noexcept = default;
    ~identity() = default;
    identity(const identity&) = delete;
    identity& operator=(const identity&) = delete;

    // The table row for `iid`, answered by `Interface` of this class's list.
    template <class Interface>
    static constexpr interface_row row(const CfGuid& iid) noexcept
    {
        static_assert(index_of<Interface, Interfaces...>() < sizeof...(Interfaces), "not an interface of the class");
        return {&iid, index_of<Interface, Interfaces...>()};
    }

private:
    CCfAtomicRefCount& identity_counter() noexcept
    {
        if constexpr (std::is_same_v<Counter, own_counter>)
            return this->references_;
        else
            return access::counter(*static_cast<Derived*>(this));
    }

    void* identity_interface_at(std::size_t index) noexcept
    {
        void* const interfaces[] = {static_cast<Interfaces*>(this)...};
        return interfaces[index];
    }

    CFRESULT identity_answer(void* found, void** out) noexcept
    {
        *out = found;
        AddRef();
        return RESULT_OK;
    }
};

template <class Derived, class... Interfaces>
struct select_identity {
    using type = identity<Derived, own_counter, Interfaces...>;
};
template <class Derived, class... Interfaces>
struct select_identity<Derived, counter_in_class, Interfaces...> {
    using type = identity<Derived, class_counter, Interfaces...>;
};

}  // namespace detail

template <class Derived, class... Interfaces>
using implements = typename detail::select_identity<Derived, Interfaces...>::type;

// A new counted object holding one reference, the caller's.
template <class T, class... Args>
com_ptr<T> make(Args&&... args)
{
    return com_ptr<T>(access::create<T>(std::forward<Args>(args)...));
}

}  // namespace cf

#endif  // CF_CXX_IMPLEMENTS_H

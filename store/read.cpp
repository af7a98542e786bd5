// Read: the values one user holds under one key, as one string or an array of strings.
#include "module/trace.h"
#include "module/user_profile.h"

namespace VizAru {

// Looks up one key of one user in a context and answers with what is stored there: a lone value as
// a plain string, several as an array of strings. Names are folded and arguments checked first,
// then the values are copied out under the shared lock, and the variant is built from that copy
// after the lock is given back. Until the lookup has succeeded, a failure leaves the caller's
// variant as it was.
CFRESULT CUserProfile::read(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    const CCfString user_name = CCfString::copy_of(user).fold();
    const CCfString key_name = CCfString::copy_of(key).fold();
    if (user_name.empty() || key_name.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::Read, User or Key is empty");
        return RESULT_INVALID_ARG;
    }
    if (value == nullptr) return RESULT_NULL_POINTER;

    // A snapshot of the key's values, taken under the lock; the answer is built from it.
    ValueMap values;
    {
        ReadGuard guard(lock_);
        ProfileContext* found = find_context(contexts_, context);
        if (found == nullptr) {
            trace::with_argument(trace::kFailure, "CUserProfile::Read, Context %1 not found", context);
            return RESULT_NOT_FOUND;
        }
        const auto user_entry = found->users.find(user_name);
        if (user_entry == found->users.end()) {
            trace::with_text(trace::kFailure, "CUserProfile::Read, User %1 not found", user_name.text());
            return RESULT_NOT_FOUND;
        }
        const auto key_entry = user_entry->second.find(key_name);
        if (key_entry == user_entry->second.end()) {
            trace::with_text(trace::kFailure, "CUserProfile::Read, Key %1 not found", key_name.text());
            return RESULT_NOT_FOUND;
        }
        values = key_entry->second;
    }

    (void)CfVariantInit(value);
    // A key can exist without values, because removing its last value as a single string leaves
    // the key in place. The caller then gets an empty variant along with RESULT_NOT_FOUND.
    if (values.empty()) {
        trace::message(trace::kFailure, u"CUserProfile::Read, Value is empty");
        return RESULT_NOT_FOUND;
    }
    if (values.size() == 1) {
        CCfString::from_text(values.begin()->text()).hand_over(value);
        return RESULT_OK;
    }

    // At least two values are left here; three of them give an array with indexes 0 to 2.
    const CfSafeArrayBound bound{static_cast<uint32_t>(values.size()), 0};
    cf::unique_array array(CfSafeArrayCreate(CF_VT_STRING, 1, &bound));
    if (!array) throw std::bad_alloc();
    {
        cf::array_access access(array.get());
        auto* elements = static_cast<CFSTR*>(access.data());
        if (elements == nullptr) throw std::bad_alloc();
        std::size_t i = 0;
        for (const CCfString& text : values) {
            // A value without a handle becomes a newly created empty string, so a null element can
            // only mean that the allocation failed.
            elements[i] = text.handle() != nullptr ? CfCopyString(text.handle()) : CfCreateString(CCfString::empty_text());
            if (elements[i] == nullptr) throw std::bad_alloc();
            ++i;
        }
    }
    (void)CfVariantClear(value);
    // Preset so that the tag still says array of strings if the type query, whose result is
    // ignored, writes nothing.
    uint16_t element_type = CF_VT_STRING;
    (void)CfSafeArrayGetVartype(array.get(), &element_type);
    value->vt = static_cast<uint16_t>(element_type | CF_VT_ARRAY);
    value->v.array = array.detach();
    return RESULT_OK;
}

}  // namespace VizAru

// Read: the values one user holds under one key, as one string or an array of strings.
#include "module/trace.h"
#include "framework/cxx/string_array.h"
#include "module/user_profile.h"
#include "store/folded_name.h"

namespace VizAru {
namespace {

// The key's values as an array of strings sharing the stored texts.
cf::unique_array array_of(const ValueSet& values)
{
    return cf::string_array(values, [](const CCfString& text) {
        return text.handle() != nullptr ? CfCopyString(text.handle()) : CfCreateString(CCfString::empty_text());
    });
}

}  // namespace

CFRESULT CUserProfile::read(CFSTR context, CFSTR user, CFSTR key, CfVariant* value)
{
    // The names are folded into buffers of this call and found by their text: a lookup makes
    // no string of its own.
    const FoldedName user_name(user);
    const FoldedName key_name(key);
    if (user_name.empty() || key_name.empty()) {
        trace::write(messages::kReadEmpty);
        return RESULT_INVALID_ARG;
    }
    if (value == nullptr) return RESULT_NULL_POINTER;

    // The answer is made from the key's values while readers share the lock; nothing else of
    // the user is copied, and what it holds points into no part of the store.
    cf::unique_string single;
    cf::unique_array several;
    for (;;) {
        {
            ReadGuard guard(lock_);
            const SourcedContext* found = contexts_.find(context);
            if (found == nullptr) {
                trace::write(messages::kReadNoContext, context);
                return RESULT_NOT_FOUND;
            }
            if (!found->partial || found->touched.count(user_name.probe()) != 0) {
                Lookup stop = Lookup::found;
                const ValueSet* values = found->find_values(user_name, key_name, &stop);
                if (stop == Lookup::no_user) {
                    trace::write(messages::kReadNoUser, user_name.text());
                    return RESULT_NOT_FOUND;
                }
                if (stop == Lookup::no_key) {
                    trace::write(messages::kReadNoKey, key_name.text());
                    return RESULT_NOT_FOUND;
                }
                if (values->size() == 1) {
                    // A new string of the text, as a single value has always been handed out.
                    single.reset(CfCreateString(values->begin()->text()));
                    if (!single) throw std::bad_alloc();
                } else if (values->size() > 1) {
                    several = array_of(*values);
                }
                break;
            }
        }
        // A user not read before in a context that loads users when first read: loaded outside
        // the lock, then looked at again.
        const CFRESULT touched = touch_user(context, user_name);
        if (CF_FAILED(touched)) return touched;
    }

    (void)CfVariantInit(value);
    if (single) {
        value->vt = CF_VT_STRING;
        value->v.str = single.detach();
        return RESULT_OK;
    }
    if (!several) {
        trace::write(messages::kReadNoValue);
        return RESULT_NOT_FOUND;
    }
    uint16_t element_type = CF_VT_STRING;
    (void)CfSafeArrayGetVartype(several.get(), &element_type);
    value->vt = static_cast<uint16_t>(element_type | CF_VT_ARRAY);
    value->v.array = several.detach();
    return RESULT_OK;
}

}  // namespace VizAru

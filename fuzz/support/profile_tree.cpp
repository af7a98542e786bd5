/*
 * Turns both sides of a comparison into the same nested lists, so that plain equality decides.
 * expected_keys and expected_users flatten the model's maps, while read_keys and read_users walk
 * the component's map objects. Each object on that walk goes through map_in, which checks its tag
 * and interfaces, and each_entry, which checks its operations before visiting an entry. The
 * description of the place grows with each level, so a failure names the user and key where it
 * occurred.
 */
#include "fuzz/support/profile_tree.h"

#include <functional>

#include "fuzz/support/expect.h"

namespace fuzz {
namespace {

std::string at(const char* what, const Text& name)
{
    return std::string(what) + ", entry " + shown(name);
}

// Fails on a wrong tag or a null pointer before the object is touched. The returned pointer holds
// its own reference, so the map outlives the walk even though the variant keeps ownership of its
// own.
cf::com_ptr<ICfMapStringToVariant> map_in(const CfVariant& value, const std::string& what)
{
    if (value.vt != CF_VT_UNKNOWN || value.v.unk == nullptr) {
        fail(what + ": expected a map object under tag 0x19, found tag " + std::to_string(value.vt));
    }
    auto* object = static_cast<ICfUnknown*>(value.v.unk);
    cf::com_ptr<ICfMapStringToVariant> map;
    if (object->QueryInterface(&IID_ICfMapStringToVariant, map.put_void()) != RESULT_OK || !map) {
        fail(what + ": the object does not answer ICfMapStringToVariant");
    }
    // One pointer serves all three interfaces.
    for (const CfGuid* iid : {&IID_ICfArrayVariant, &IID_ICfUnknown}) {
        cf::com_ptr<ICfUnknown> other;
        // The addresses are compared as plain pointers, so an object that answers through a
        // separate subobject fails.
        if (object->QueryInterface(iid, other.put_void()) != RESULT_OK ||
            static_cast<void*>(other.get()) != static_cast<void*>(map.get())) {
            fail(what + ": the object answers another interface with another pointer");
        }
    }
    return map;
}

// Visits the entries of a map object after checking that its operations agree with each other.
void each_entry(ICfMapStringToVariant& map, const std::string& what,
                const std::function<void(const Text&, const CfVariant&)>& visit)
{
    uint32_t count = 0;
    if (map.GetCount(&count) != RESULT_OK) fail(what + ": GetCount failed");
    Text previous;
    for (uint32_t i = 0; i < count; ++i) {
        cf::unique_string name;
        if (map.GetNameAt(i, name.put()) != RESULT_OK || !name) fail(what + ": GetNameAt failed");
        const Text text = text_of(name.get());
        // Names must rise strictly, so a repeated name fails as well as a misplaced one. The first
        // entry is exempt because `previous` starts empty and an empty name would not come after
        // it.
        if (i > 0 && !(previous < text)) fail(at(what.c_str(), text) + " is not after " + shown(previous));
        previous = text;

        cf::unique_variant value;
        if (map.GetAt(i, value.get()) != RESULT_OK) fail(at(what.c_str(), text) + ": GetAt failed");
        CfVariant* stored = nullptr;
        // Only the tags are compared here and in the lookup below; the contents are checked later,
        // when the lists are compared.
        if (map.GetAtRef(i, &stored) != RESULT_OK || stored == nullptr || stored->vt != value.vt()) {
            fail(at(what.c_str(), text) + ": GetAtRef disagrees with GetAt");
        }
        bool found = false;
        cf::unique_variant looked_up;
        if (map.Contains(name.get(), &found) != RESULT_OK || !found || map.Lookup(name.get(), looked_up.get()) != RESULT_OK ||
            looked_up.vt() != value.vt()) {
            fail(at(what.c_str(), text) + ": Contains or Lookup does not find the entry");
        }
        // The visitor runs only after every access path has agreed on this entry.
        visit(text, *value.get());
    }
    cf::unique_string beyond;
    cf::unique_variant beyond_value;
    // The count itself is the first invalid index: a map of three entries is probed at 3, an empty
    // one at 0.
    if (map.GetNameAt(count, beyond.put()) != RESULT_FAIL || map.GetAt(count, beyond_value.get()) != RESULT_FAIL) {
        fail(what + ": an index past the last entry does not fail with RESULT_FAIL");
    }
}

std::string listed(const ExportedKeys& keys)
{
    std::string out = "{";
    for (const auto& [key, values] : keys) {
        out += shown(key) + ":[";
        for (const ExportedValue& value : values) out += shown(value.name) + "=" + shown(value.text) + " ";
        out += "] ";
    }
    return out + "}";
}

std::string listed(const ExportedUsers& users)
{
    std::string out;
    for (const auto& [user, keys] : users) out += shown(user) + listed(keys) + " ";
    return out;
}

}  // namespace

ExportedKeys expected_keys(const KeySet& keys)
{
    ExportedKeys out;
    for (const auto& [key, values] : keys) {
        std::vector<ExportedValue> exported;
        // The entry's name is the zero-terminated text and its string is the whole text first
        // stored: a value "a\0b" is expected as name "a" holding "a\0b".
        for (const auto& [name, kept] : values) exported.push_back({name, kept});
        out.emplace_back(key, std::move(exported));
    }
    return out;
}

ExportedUsers expected_users(const UserSet& users)
{
    ExportedUsers out;
    // The maps iterate in ascending unit order, the same order each_entry demands, so the two
    // lists can be compared position by position.
    for (const auto& [user, keys] : users) out.emplace_back(user, expected_keys(keys));
    return out;
}

ExportedKeys read_keys(const CfVariant& user, const char* what)
{
    ExportedKeys keys;
    const auto map = map_in(user, what);
    // The outer walk takes keys and the inner one their values. A key without values still needs a
    // map object, an empty one, and yields an empty list.
    each_entry(*map, what, [&](const Text& key, const CfVariant& key_value) {
        std::vector<ExportedValue> values;
        const std::string key_what = at(what, key);
        const auto values_map = map_in(key_value, key_what);
        each_entry(*values_map, key_what, [&](const Text& name, const CfVariant& value) {
            if (value.vt != CF_VT_STRING) fail(at(key_what.c_str(), name) + ": the value is not a string");
            values.push_back({name, text_of(value.v.str)});
        });
        keys.emplace_back(key, std::move(values));
    });
    return keys;
}

ExportedUsers read_users(const CfVariant& root, const char* what)
{
    ExportedUsers users;
    const auto map = map_in(root, what);
    each_entry(*map, what, [&](const Text& user, const CfVariant& keys) {
        const std::string user_what = at(what, user);
        // The text behind this pointer has to live until read_keys returns, which is why it is
        // kept in a local.
        users.emplace_back(user, read_keys(keys, user_what.c_str()));
    });
    return users;
}

void expect_same(const ExportedKeys& actual, const ExportedKeys& expected, const char* what)
{
    // Both listings are built only on a mismatch, so matching trees cost no formatting.
    if (actual != expected) fail(std::string(what) + ": the component shows " + listed(actual) + ", the model " + listed(expected));
}

void expect_same(const ExportedUsers& actual, const ExportedUsers& expected, const char* what)
{
    if (actual != expected) fail(std::string(what) + ": the component shows " + listed(actual) + ", the model " + listed(expected));
}

}  // namespace fuzz

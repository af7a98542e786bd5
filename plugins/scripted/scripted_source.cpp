/*
 * A user profile data source for tests, which answers the component as a script tells it, well
 * formed or broken in a chosen way, and records the calls it gets. Script, stored contexts and
 * call list sit in one g_control, which a test reaches through the exported function at the end.
 * The loading and saving methods take over the context name, pass a gate and run the script's hook
 * without the lock where they have them, then record the call under the mutex. Load answers with
 * map objects made by answer, while LoadRows and LoadUsers feed a sink. Save replaces a stored
 * context and SaveChanges merges records into it, so a later load with the stored shape sees the
 * result.
 */
#include "plugins/scripted/scripted_source.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "cf/cf_handles.hpp"
#include "framework/cxx/implements.h"
#include "framework/cxx/module_exports.h"
#include "framework/cxx/text_of.h"
#include "framework/mapobject/exchange_tree.h"
#include "userprofile/change_set.h"
#include "userprofile/row_source.h"
#include "userprofile/source_sync.h"
#include "userprofile/user_source.h"
#include "userprofile/userprofile.h"

using VizAru::CCfString;
namespace exchange = VizAru::exchange;

namespace scripted {
namespace {

// Outlives the instances, so what one of them saves another can load, and the call list tells them
// apart by their instance number.
Control g_control;

using cf::text_of;

// This and the next builder make the lower levels of a tree on their own, so that answer can spoil
// one level and set it into an otherwise well-formed root.
cf::com_ptr<ICfMapStringToVariant> values_object(const Values& values)
{
    return exchange::build<exchange::Level::values>(values, exchange::UnitTexts{});
}

cf::com_ptr<ICfMapStringToVariant> keys_object(const Keys& keys)
{
    return exchange::build<exchange::Level::keys>(keys, exchange::UnitTexts{});
}

cf::com_ptr<ICfMapStringToVariant> users_object(const Users& users)
{
    return exchange::build(users, exchange::UnitTexts{});
}

// A map object that misbehaves in one chosen way and otherwise forwards to a well-formed one.
class OddMap final : public cf::implements<OddMap, ICfMapStringToVariant> {
public:
    // The first three faults make one method refuse; the last two answer with replacement, which
    // has to be filled before the object is read.
    enum class Fault { refuses_map, count_fails, name_fails, entry_replaced, first_name_twice };
    OddMap(cf::com_ptr<ICfMapStringToVariant> inner, Fault fault) : inner_(std::move(inner)), fault_(fault)
    {
        // Counted down again in the destructor, so a count that does not return to its former
        // value shows a reference still held.
        ++g_control.live_answer_objects;
    }
    OddMap(const OddMap&) = delete;
    OddMap& operator=(const OddMap&) = delete;

    // For entry_replaced: the first entry's value is `replacement`; for first_name_twice an extra
    // entry at the end repeats the first name with `replacement`.
    cf::unique_variant replacement;

    // Lists ICfUnknown alone, because a map interface named here would be granted whatever the
    // fault is.
    static constexpr cf::interface_row interface_table[] = {row<ICfMapStringToVariant>(IID_ICfUnknown)};
    // The map interfaces, unless the fault is that they are refused.
    ICfUnknown* interface_outside_table(const CfGuid* iid) noexcept
    {
        const bool map = CfGuidEqual(iid, &IID_ICfMapStringToVariant) || CfGuidEqual(iid, &IID_ICfArrayVariant);
        return map && fault_ != Fault::refuses_map ? static_cast<ICfMapStringToVariant*>(this) : nullptr;
    }
    CFRESULT CF_CALL GetCount(uint32_t* count) noexcept override
    {
        if (fault_ == Fault::count_fails) return RESULT_FAIL;
        const CFRESULT result = inner_->GetCount(count);
        // Announces the extra entry: with two users the count is 3 and index 2 repeats the first
        // name. An empty map has no name to repeat and stays at 0.
        if (fault_ == Fault::first_name_twice && CF_SUCCEEDED(result) && *count > 0) ++*count;
        return result;
    }
    CFRESULT CF_CALL GetAt(uint32_t index, CfVariant* value) noexcept override
    {
        // Index real_count() is one past the inner map's last entry, the place that GetCount
        // added.
        if ((fault_ == Fault::entry_replaced && index == 0) || (fault_ == Fault::first_name_twice && index == real_count()))
            return CfVariantCopy(value, replacement.get());
        return inner_->GetAt(index, value);
    }
    // Replaced and repeated entries show through GetAt alone; this method, Contains and Lookup
    // still answer from the inner map.
    CFRESULT CF_CALL GetAtRef(uint32_t index, CfVariant** value) noexcept override { return inner_->GetAtRef(index, value); }
    CFRESULT CF_CALL Contains(CFSTR name, bool* found) noexcept override { return inner_->Contains(name, found); }
    CFRESULT CF_CALL GetNameAt(uint32_t index, CFSTR* name) noexcept override
    {
        if (fault_ == Fault::name_fails) return RESULT_FAIL;
        // The inner map has no entry at this index, so the name is taken from entry 0.
        if (fault_ == Fault::first_name_twice && index == real_count()) return inner_->GetNameAt(0, name);
        return inner_->GetNameAt(index, name);
    }
    CFRESULT CF_CALL Lookup(CFSTR name, CfVariant* value) noexcept override { return inner_->Lookup(name, value); }

private:
    friend struct cf::access;
    // Private, so that the object ends through the framework's release and not by a delete
    // elsewhere.
    ~OddMap() { --g_control.live_answer_objects; }
    uint32_t real_count()
    {
        uint32_t count = 0;
        (void)inner_->GetCount(&count);
        return count;
    }
    cf::com_ptr<ICfMapStringToVariant> inner_;
    Fault fault_;
};

// Overwrites the variant without releasing what it held, so it must own nothing yet. It takes a
// reference of its own, which is why callers can pass the pointer of a temporary.
void put_object(CfVariant* out, ICfMapStringToVariant* object, uint16_t tag = CF_VT_UNKNOWN)
{
    (void)CfVariantInit(out);
    out->vt = tag;
    out->v.unk = static_cast<ICfUnknown*>(object);
    object->AddRef();
}

cf::com_ptr<ICfMapStringToVariant> odd(cf::com_ptr<ICfMapStringToVariant> inner, OddMap::Fault fault,
                                       OddMap** made = nullptr)
{
    cf::com_ptr<OddMap> object = cf::make<OddMap>(std::move(inner), fault);
    // A borrowed pointer, valid while the returned object is held. Callers need it to fill
    // replacement, which the plain map interface does not show.
    if (made != nullptr) *made = object.get();
    return cf::com_ptr<ICfMapStringToVariant>(object.get());
}

// The first user's (or first key's) entry replaced with `value`, as a root object.
cf::com_ptr<ICfMapStringToVariant> with_first_user_value(const Users& users, const CfVariant& value)
{
    // Needs at least one user: with an empty inner map the count is 0 and a reader has no index at
    // which to meet the replacement.
    OddMap* made = nullptr;
    auto root = odd(users_object(users), OddMap::Fault::entry_replaced, &made);
    (void)CfVariantCopy(made->replacement.get(), &value);
    return root;
}

// Returns the users unchanged when there are any; an empty tree gives way to a sample of one user
// with one key and one value.
Users first_only(const Users& users)
{
    return users.empty() ? Users{{u"someone", {{u"somekey", {u"somevalue"}}}}} : users;
}

// Load calls this with the mutex held, which the stored contexts and the kept object need. The
// variant must come in empty, since some shapes leave it as it is.
void answer(const Script& script, const std::u16string& name, CfVariant* out)
{
    // Where the shape needs something to be broken, it needs a user to break.
    const Users users = script.load_shape == LoadShape::tree || script.load_shape == LoadShape::byref_root ||
                                script.load_shape == LoadShape::object_tag_root
                            ? script.load_tree
                            : first_only(script.load_tree);
    switch (script.load_shape) {
    case LoadShape::stored: {
        const auto found = g_control.stored.find(name);
        if (found != g_control.stored.end()) put_object(out, users_object(found->second).get());
        return;
    }
    case LoadShape::tree: put_object(out, users_object(users).get()); return;
    case LoadShape::empty_variant: return;
    case LoadShape::integer_root:
        out->vt = CF_VT_I4;
        out->v.i4 = 7;
        return;
    // The tag promises an object while the pointer is null, so a reader that trusts the tag alone
    // would follow it.
    case LoadShape::null_root: out->vt = CF_VT_UNKNOWN; out->v.unk = nullptr; return;
    // The answer points at g_control.kept itself and owns no reference. The previous object is
    // therefore released here before the next one takes its place, and an earlier answer of this
    // shape then sees the new object.
    case LoadShape::byref_root: {
        // The pointer lives in the plug-in's own storage until the next reset.
        if (g_control.kept != nullptr) g_control.kept->Release();
        g_control.kept = users_object(users).detach();
        out->vt = CF_VT_UNKNOWN | CF_VT_BYREF;
        out->v.byref = static_cast<void*>(&g_control.kept);
        return;
    }
    case LoadShape::object_tag_root: put_object(out, users_object(users).get(), CF_VT_OBJECT); return;
    case LoadShape::root_refuses_map: put_object(out, odd(users_object(users), OddMap::Fault::refuses_map).get()); return;
    case LoadShape::root_count_fails: put_object(out, odd(users_object(users), OddMap::Fault::count_fails).get()); return;
    case LoadShape::root_name_fails: put_object(out, odd(users_object(users), OddMap::Fault::name_fails).get()); return;
    case LoadShape::user_not_map: {
        cf::unique_variant text;
        text->vt = CF_VT_STRING;
        text->v.str = CfCreateString(u"not a map");
        put_object(out, with_first_user_value(users, *text.get()).get());
        return;
    }
    // Built from the inside out: the first user's own keys behind an object that refuses the map
    // interfaces, then that object as the first entry of a good root. first_only has made sure
    // that begin() is a user.
    case LoadShape::user_refuses_map: {
        cf::unique_variant user;
        put_object(user.get(), odd(keys_object(users.begin()->second), OddMap::Fault::refuses_map).get());
        put_object(out, with_first_user_value(users, *user.get()).get());
        return;
    }
    case LoadShape::key_not_map:
    // Needs two replacements, one inside the other: the bad key becomes the first entry of a
    // user's map, and that map the first entry of the root. The levels above the key stay
    // readable, so a reader gets as far as the key before it meets the fault.
    case LoadShape::key_count_fails: {
        Keys keys = users.begin()->second;
        // A user without keys gets one, because there must be a first entry to replace.
        if (keys.empty()) keys[u"somekey"] = {u"somevalue"};
        cf::unique_variant key;
        if (script.load_shape == LoadShape::key_not_map) {
            key->vt = CF_VT_I4;
            key->v.i4 = 1;
        } else {
            put_object(key.get(), odd(values_object(keys.begin()->second), OddMap::Fault::count_fails).get());
        }
        OddMap* made = nullptr;
        auto user_object = odd(keys_object(keys), OddMap::Fault::entry_replaced, &made);
        (void)CfVariantCopy(made->replacement.get(), key.get());
        cf::unique_variant user;
        put_object(user.get(), user_object.get());
        put_object(out, with_first_user_value(users, *user.get()).get());
        return;
    }
    // With the users a and b a reader meets a, b and a again, the second a holding the keys of
    // load_tree2 instead of its own.
    case LoadShape::repeated_names: {
        OddMap* made = nullptr;
        auto root = odd(users_object(users), OddMap::Fault::first_name_twice, &made);
        put_object(made->replacement.get(), keys_object(script.load_tree2).get());
        put_object(out, root.get());
        return;
    }
    }
}

// What a received tree holds, and whether it has the shape the component writes: tag 0x19 at
// every level, every value's entry a string equal to its name. A tree of another shape is read
// as far as it can be.
class TreeReader final : public exchange::Visitor {
public:
    void user(cf::unique_string& name, const CfVariant& value) override
    {
        // Later key calls write through this pointer, so user must come before key and key before
        // value. A name that comes twice finds its existing entry, and the keys of both are
        // merged.
        keys_ = &users[text_of(name.get())];
        check_tag(value);
    }
    void key(cf::unique_string& name, const CfVariant& value) override
    {
        values_ = &(*keys_)[text_of(name.get())];
        check_tag(value);
    }
    void value(cf::unique_string& name, const CfVariant& value) override
    {
        const std::u16string text = text_of(name.get());
        // The tag is tested first, because v.str is a string only under that tag.
        if (value.vt != CF_VT_STRING || text_of(value.v.str) != text) well_formed = false;
        values_->insert(text);
    }
    // Marks the tree as badly formed, and answers true so that the walk goes on and the test still
    // sees the remaining entries.
    bool go_on(const exchange::Outcome&) override
    {
        well_formed = false;
        return true;
    }
    void check_tag(const CfVariant& value)
    {
        if (value.vt != CF_VT_UNKNOWN) well_formed = false;
    }

    Users users;
    bool well_formed = true;

private:
    Keys* keys_ = nullptr;
    Values* values_ = nullptr;
};

Users read_tree(const CfVariant& value, bool& well_formed)
{
    TreeReader reader;
    // The visitor's methods check the entries below the root, so the root's own tag is checked
    // here.
    reader.check_tag(value);
    (void)exchange::visit(value, reader);
    well_formed = reader.well_formed;
    // A member is not moved on return by itself; without the move the whole tree would be copied.
    return std::move(reader.users);
}

// The records applied to what is stored, as a store that merges them would: a user whose
// records end with a key taken away goes when it is left without keys.
void apply_changes(Users& users, const std::vector<Change>& changes)
{
    // Whether a user may go if left without keys. If alice has the one key color, KEY_REMOVED sets
    // true and the last loop erases her. With USER_REMOVED and USER_PRESENT after it the mark is
    // false, and she stays without keys.
    std::map<std::u16string, bool> may_be_empty;
    for (const Change& change : changes) {
        const uint32_t kind = change.kind;
        // The marks go with the users, as they would otherwise apply to users of the same name
        // added by later records.
        if (kind == USERPROFILE_CONTEXT_CLEARED) {
            users.clear();
            may_be_empty.clear();
            continue;
        }
        // USER_PRESENT and VALUE_REMOVED leave the mark as it is; the remaining kinds that name a
        // user set it to false.
        if (kind == USERPROFILE_KEY_REMOVED || kind == USERPROFILE_KEY_DROPPED)
            may_be_empty[change.user] = true;
        else if (kind != USERPROFILE_VALUE_REMOVED && kind != USERPROFILE_USER_PRESENT)
            may_be_empty[change.user] = false;
        switch (change.kind) {
        case USERPROFILE_USER_PRESENT: users[change.user]; break;
        case USERPROFILE_USER_REMOVED: users.erase(change.user); break;
        // The two dropped kinds erase only what is already empty, whereas the removed kinds erase
        // whatever is there.
        case USERPROFILE_USER_DROPPED: {
            const auto found = users.find(change.user);
            if (found != users.end() && found->second.empty()) users.erase(found);
            break;
        }
        case USERPROFILE_KEY_PRESENT: users[change.user][change.key]; break;
        // Looks the user up with find, since operator[] would create an unknown user merely to
        // take a key from it.
        case USERPROFILE_KEY_REMOVED: {
            const auto found = users.find(change.user);
            if (found != users.end()) found->second.erase(change.key);
            break;
        }
        case USERPROFILE_KEY_DROPPED: {
            const auto found = users.find(change.user);
            if (found == users.end()) break;
            const auto key = found->second.find(change.key);
            if (key != found->second.end() && key->second.empty()) found->second.erase(key);
            break;
        }
        case USERPROFILE_VALUE_ADDED: users[change.user][change.key].insert(change.value); break;
        case USERPROFILE_VALUE_REMOVED: {
            const auto found = users.find(change.user);
            if (found == users.end()) break;
            const auto key = found->second.find(change.key);
            // A key that loses its last value stays, without values, until a record removes or
            // drops the key itself.
            if (key != found->second.end()) key->second.erase(change.value);
            break;
        }
        default: break;
        }
    }
    // Runs after the last record and not after each one, because a later record may give the user
    // a key again.
    for (const auto& [user, pending] : may_be_empty) {
        const auto found = users.find(user);
        if (pending && found != users.end() && found->second.empty()) users.erase(found);
    }
}

class ScriptedSource final
    : public cf::implements<ScriptedSource, IUserProfileDatasource, IUserProfileChangeSink, IUserProfileSourceSync,
                            IUserProfileRowSource, IUserProfileUserSource> {
public:
    explicit ScriptedSource(int instance) : instance_(instance) { ++g_control.live_instances; }
    ScriptedSource(const ScriptedSource&) = delete;
    ScriptedSource& operator=(const ScriptedSource&) = delete;

    static constexpr cf::interface_row interface_table[] = {row<IUserProfileDatasource>(IID_ICfUnknown),
                                                            row<IUserProfileDatasource>(IID_IUserProfileDatasource)};
    // The further interfaces that the script offers. Read without the source's lock, which tests
    // hold to stop a load midway; tests set the script before the component asks.
    ICfUnknown* interface_outside_table(const CfGuid* iid) noexcept
    {
        if (g_control.script.takes_changes && CfGuidEqual(iid, &IID_IUserProfileChangeSink))
            return static_cast<IUserProfileChangeSink*>(this);
        // Answered with the same change sink pointer, and only if the script offers the sink as
        // well.
        if (g_control.script.takes_changes && g_control.script.takes_whole &&
            CfGuidEqual(iid, &IID_IUserProfileWholeChanges))
            return static_cast<IUserProfileChangeSink*>(this);
        if (g_control.script.takes_sync && CfGuidEqual(iid, &IID_IUserProfileSourceSync))
            return static_cast<IUserProfileSourceSync*>(this);
        if (g_control.script.offers_rows && CfGuidEqual(iid, &IID_IUserProfileRowSource))
            return static_cast<IUserProfileRowSource*>(this);
        if (g_control.script.offers_users && CfGuidEqual(iid, &IID_IUserProfileUserSource))
            return static_cast<IUserProfileUserSource*>(this);
        return nullptr;
    }
    CFRESULT CF_CALL Start() override
    {
        std::unique_lock<std::mutex> guard(g_control.mutex);
        // Recorded before the throw, so the list also holds calls that fail. The guard frees the
        // mutex as the exception leaves.
        g_control.calls.push_back({Call::Kind::start, instance_, {}, {}, true, {}});
        if (g_control.script.start_throws) throw std::runtime_error("scripted Start failure");
        return g_control.script.start_result;
    }
    CFRESULT CF_CALL Stop() override { return RESULT_OK; }
    CFRESULT CF_CALL Load(CFSTR contextName, CfVariant* profiles) override
    {
        const cf::unique_string name(contextName);  // ours to destroy
        // Gate and hook come before the mutex, so a load held up here does not block the other
        // calls, and the hook can use the shared state itself.
        g_control.load_gate.pass(text_of(name.get()));
        call_back(g_control.script.in_load);
        std::unique_lock<std::mutex> guard(g_control.mutex);
        g_control.calls.push_back({Call::Kind::load, instance_, text_of(name.get()), {}, true, {}});
        const Script& script = g_control.script;
        if (script.load_throws) throw std::runtime_error("scripted Load failure");
        // Without this check an unknown name would come back as an untouched variant together with
        // load_result, which may be a success.
        if (script.load_shape == LoadShape::stored && g_control.stored.count(text_of(name.get())) == 0)
            return RESULT_NO_DATA;
        answer(script, text_of(name.get()), profiles);
        return script.load_result;
    }
    CFRESULT CF_CALL LoadRows(CFSTR contextName, IUserProfileRowSink* sink) override
    {
        const cf::unique_string name(contextName);
        g_control.load_gate.pass(text_of(name.get()));
        call_back(g_control.script.in_load);
        Users rows;
        // Script and rows are copied under the mutex, and the sink is called after its release.
        // The sink is the component's code and may take its time or call back into this source.
        Script script;
        {
            std::unique_lock<std::mutex> guard(g_control.mutex);
            g_control.calls.push_back({Call::Kind::load_rows, instance_, text_of(name.get()), {}, true, {}});
            script = g_control.script;
            if (script.load_throws) throw std::runtime_error("scripted Load failure");
            const auto stored = g_control.stored.find(text_of(name.get()));
            if (script.load_shape == LoadShape::stored) {
                if (stored == g_control.stored.end()) return RESULT_NO_DATA;
                rows = stored->second;
            } else {
                // Rows have no map objects to break, so any shape but stored hands over the plain
                // tree.
                rows = script.load_tree;
            }
        }
        int handed = 0;
        // Hands one name or value over; a failure answered (the sink's or the script's) ends the load.
        const auto hand = [&](CFRESULT (CF_CALL IUserProfileRowSink::*slot)(const CfChar*, uint32_t) noexcept,
                              const std::u16string& text) -> CFRESULT {
            // Counts users, keys and values alike. With rows_fail_after at 2 and one user with one
            // key and one value, the user and the key are handed over and the value's turn fails.
            // A number that is not reached, or a negative one, lets the load finish.
            if (handed == script.rows_fail_after) {
                if (script.rows_throw) throw std::runtime_error("scripted LoadRows failure");
                return script.rows_fail_result;
            }
            ++handed;
            const CFRESULT taken = (sink->*slot)(text.data(), static_cast<uint32_t>(text.size()));
            if (CF_FAILED(taken)) g_control.note_refusal(taken);
            // With rows_key_first the sink's refusal is noted but not obeyed, so the load goes on
            // as that of a source that ignores the answers it gets.
            return script.rows_key_first ? RESULT_OK : taken;
        };
        // A key before any user breaks the order of the rows; its result is dropped so that the
        // regular rows still follow.
        if (script.rows_key_first) (void)hand(&IUserProfileRowSink::Key, u"key");
        for (const auto& [user, keys] : rows) {
            if (const CFRESULT r = hand(&IUserProfileRowSink::User, user); CF_FAILED(r)) return r;
            for (const auto& [key, values] : keys) {
                if (const CFRESULT r = hand(&IUserProfileRowSink::Key, key); CF_FAILED(r)) return r;
                for (const std::u16string& value : values)
                    if (const CFRESULT r = hand(&IUserProfileRowSink::Value, value); CF_FAILED(r)) return r;
            }
        }
        // The script can make this a failure, which then reaches the component after the rows have
        // already been handed over.
        return script.load_result;
    }
    CFRESULT CF_CALL LoadUsers(CFSTR contextName, const CFSTR* users, uint32_t count, IUserProfileRowSink* sink,
                               uint64_t* revision) override
    {
        // Taken over before the arguments are checked, so the name is freed on the early returns
        // too.
        const cf::unique_string name(contextName);
        if (sink == nullptr || (count > 0 && users == nullptr)) return RESULT_INVALID_ARG;
        Call call{Call::Kind::load_users, instance_, text_of(name.get()), {}, true, {}};
        for (uint32_t i = 0; i < count; ++i) call.users.push_back(text_of(users[i]));
        // Holds copies of the users found, so the sink can be called below without the mutex.
        Users handed;
        {
            std::unique_lock<std::mutex> guard(g_control.mutex);
            g_control.calls.push_back(call);
            const Script& script = g_control.script;
            if (CF_FAILED(script.users_result)) return script.users_result;
            const auto stored = g_control.stored.find(call.name);
            // Must come before the next line, which dereferences the entry found.
            if (script.load_shape == LoadShape::stored && stored == g_control.stored.end()) return RESULT_NO_DATA;
            const Users& all = script.load_shape == LoadShape::stored ? stored->second : script.load_tree;
            // Unknown names are passed over without an error, and a name asked for twice is handed
            // once: for bob, carol and bob with only bob stored, the sink gets bob a single time.
            for (const std::u16string& user : call.users)
                if (const auto found = all.find(user); found != all.end()) handed.insert(*found);
        }
        for (const auto& [user, keys] : handed) {
            if (const CFRESULT r = sink->User(user.data(), static_cast<uint32_t>(user.size())); CF_FAILED(r)) return r;
            for (const auto& [key, values] : keys) {
                if (const CFRESULT r = sink->Key(key.data(), static_cast<uint32_t>(key.size())); CF_FAILED(r)) return r;
                for (const std::u16string& value : values)
                    if (const CFRESULT r = sink->Value(value.data(), static_cast<uint32_t>(value.size())); CF_FAILED(r))
                        return r;
            }
        }
        if (revision != nullptr) *revision = 0;
        return RESULT_OK;
    }
    CFRESULT CF_CALL ReadChanges(CFSTR contextName, uint64_t* revision, CfVariant* users, CfVariant* removedUsers,
                                 bool* wholeContext) override
    {
        const cf::unique_string name(contextName);
        std::unique_lock<std::mutex> guard(g_control.mutex);
        Call call{Call::Kind::read_changes, instance_, text_of(name.get()), {}, true, {}};
        // The parameter goes in and out: what the caller knew is recorded before the script's
        // revision replaces it, so it must not be null.
        call.revision = *revision;
        g_control.calls.push_back(std::move(call));
        const Script& script = g_control.script;
        // RESULT_FALSE needs a test of its own because CF_FAILED does not catch it. It moves the
        // revision without handing over users; a failure leaves all the outputs untouched.
        if (CF_FAILED(script.read_result) || script.read_result == RESULT_FALSE) {
            if (script.read_result == RESULT_FALSE) *revision = script.read_revision;
            return script.read_result;
        }
        // A whole context without users is still answered with an empty map, which differs from
        // handing over no map at all.
        if (!script.read_users.empty() || script.read_whole) put_object(users, users_object(script.read_users).get());
        if (!script.read_removed.empty()) {
            const CfSafeArrayBound bound{static_cast<uint32_t>(script.read_removed.size()), 0};
            CfSafeArray* array = CfSafeArrayCreate(CF_VT_STRING, 1, &bound);
            for (std::size_t i = 0; i < script.read_removed.size(); ++i) {
                const int32_t index = static_cast<int32_t>(i);
                cf::unique_variant element;
                element->vt = CF_VT_STRING;
                element->v.str = CfCreateString(script.read_removed[i].c_str());
                (void)CfSafeArrayPutElement(array, &index, element.get());
            }
            // Nothing here destroys the array: it passes to the caller together with the variant.
            removedUsers->vt = CF_VT_STRING | CF_VT_ARRAY;
            removedUsers->v.array = array;
        }
        *wholeContext = script.read_whole;
        *revision = script.read_revision;
        return RESULT_OK;
    }
    CFRESULT CF_CALL WaitForChange(CFSTR contextName, uint64_t revision, uint32_t timeoutMs) override
    {
        const cf::unique_string name(contextName);
        CFRESULT result = RESULT_OK;
        {
            // The mutex covers the record and the scripted result but not the wait, which would
            // otherwise block the other calls for up to timeoutMs.
            std::unique_lock<std::mutex> guard(g_control.mutex);
            Call call{Call::Kind::wait_for_change, instance_, text_of(name.get()), {}, true, {}};
            call.revision = revision;
            g_control.calls.push_back(std::move(call));
            result = g_control.script.wait_result;
        }
        if (CF_FAILED(result)) return result;
        // Raised before the wait begins, so a test can tell that a waiter is there before it
        // signals a change.
        ++g_control.waiting_for_change;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // Looks about once a millisecond, and a timeout of 0 does not sleep. The flag is not
        // cleared here, so while it is set further waits return at once.
        while (!g_control.pending_change.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --g_control.waiting_for_change;
        // Read once more, so a change that arrives just as the deadline passes still counts.
        return g_control.pending_change.load() ? RESULT_OK : RESULT_FALSE;
    }
    CFRESULT CF_CALL SaveChanges(CFSTR contextName, const UserProfileChange* changes, uint32_t count) override
    {
        const cf::unique_string name(contextName);
        g_control.save_gate.pass(text_of(name.get()));
        call_back(g_control.script.in_save);
        std::vector<Change> received;
        // The texts are copied before the mutex is taken, which keeps the locked part short and
        // lets the recorded call outlive the caller's array.
        for (uint32_t i = 0; i < count; ++i)
            received.push_back({changes[i].kind, text_of(changes[i].user), text_of(changes[i].key), text_of(changes[i].value)});
        std::unique_lock<std::mutex> guard(g_control.mutex);
        Call call{Call::Kind::save_changes, instance_, text_of(name.get()), {}, true, received};
        g_control.calls.push_back(std::move(call));
        if (g_control.script.save_throws) throw std::runtime_error("scripted Save failure");
        // A scripted failure is recorded but stores nothing. On success operator[] creates a
        // context not stored before, so even a save without changes makes the name loadable.
        if (CF_SUCCEEDED(g_control.script.save_result)) apply_changes(g_control.stored[text_of(name.get())], received);
        return g_control.script.save_result;
    }
    CFRESULT CF_CALL Save(CFSTR contextName, CfVariant* profiles) override
    {
        const cf::unique_string name(contextName);
        g_control.save_gate.pass(text_of(name.get()));
        call_back(g_control.script.in_save);
        bool well_formed = true;
        // No variant at all counts as an empty tree that is well formed.
        Users tree = profiles != nullptr ? read_tree(*profiles, well_formed) : Users{};
        std::unique_lock<std::mutex> guard(g_control.mutex);
        // The record gets a copy of the tree, since the original is moved into the store below.
        g_control.calls.push_back({Call::Kind::save, instance_, text_of(name.get()), tree, well_formed, {}});
        if (g_control.script.save_throws) throw std::runtime_error("scripted Save failure");
        if (CF_SUCCEEDED(g_control.script.save_result)) g_control.stored[text_of(name.get())] = std::move(tree);
        return g_control.script.save_result;
    }

private:
    friend struct cf::access;
    ~ScriptedSource() { --g_control.live_instances; }
    // The hook is copied under the mutex, as a test may replace it meanwhile, and run after the
    // release, because a hook that takes the same mutex would otherwise deadlock.
    static void call_back(const std::function<void()>& in_script)
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> guard(g_control.mutex);
            hook = in_script;
        }
        if (hook) hook();
    }
    int instance_;
};

CFRESULT create_instance(const CfGuid* classId, void*, const CfGuid* interfaceId, CFSTR creationString, void** result)
{
    if (result == nullptr) return RESULT_NULL_POINTER;
    *result = nullptr;
    if (classId == nullptr || !CfGuidEqual(classId, &CLSID_ScriptedSource)) return RESULT_CLASS_NOT_AVAILABLE;
    {
        std::lock_guard<std::mutex> guard(g_control.mutex);
        // Noted apart from the text, which alone need not tell a null string from an empty one.
        g_control.last_creation_string_null = creationString == nullptr;
        g_control.last_creation_string = text_of(creationString);
    }
    // The temporary pointer gives up its reference at the end of the statement. The instance lives
    // on only through the reference that QueryInterface hands out, so asking for an interface it
    // does not offer destroys it again.
    return cf::make<ScriptedSource>(++g_control.created)->QueryInterface(interfaceId, result);
}

}  // namespace
}  // namespace scripted

const cf::module_definition cf::this_module{scripted::create_instance};

// C linkage keeps the exported name plain, so a test can look it up in the loaded module. The
// pointer is borrowed and good only while the module stays loaded; the caller must hold the
// control's mutex to touch the script, the stored contexts or the call list while calls may be
// running.
extern "C" CF_DLL_EXPORT scripted::Control* ScriptedSourceControl()
{
    return &scripted::g_control;
}

// Fuzz target: three hosts (components) on one SQLite file make changes, commit and refresh in
// an order the input chooses, and are compared after every step with a model of the merge
// rule. The model keeps the store, and for each host what it shows, what that was built on (its
// base) and the keys and users it removed as a whole. A commit applies a host's own changes to
// the store: removed keys and users whole (the host's content wins), everything else value by
// value against its base; a refresh makes the host the store with its own changes on top, which
// stay its own. At the end every host commits and a fresh host must load exactly the store.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "cf/cf_trace.h"
#include "fuzz/support/byte_stream.h"
#include "fuzz/support/component_host.h"
#include "fuzz/support/expect.h"
#include "platform/platform.h"
#include "userprofile/data_sources.h"

namespace {

using namespace fuzz;
using Text = std::u16string;
using Values = std::set<Text>;
using Keys = std::map<Text, Values>;
using Users = std::map<Text, Keys>;
using Component = VizAru::IUserProfileComponent;

constexpr int kMostSteps = 40;
constexpr int kHosts = 3;
const Text kUsers[] = {u"alice", u"bob", u"carol"};
const Text kKeys[] = {u"k1", u"k2"};
const Text kValues[] = {u"1", u"2", u"3"};
const char16_t* const kContext = u"Plant1";

std::string describe(const Users& users)
{
    std::string out;
    for (const auto& [user, keys] : users) {
        out += std::string(user.begin(), user.end()) + "{";
        for (const auto& [key, values] : keys) {
            out += std::string(key.begin(), key.end()) + ":[";
            for (const Text& value : values) out += std::string(value.begin(), value.end()) + " ";
            out += "] ";
        }
        out += "} ";
    }
    return out;
}

cf::unique_string str(const Text& text)
{
    return cf::unique_string(CfCreateString(text.c_str()));
}

struct Host {
    cf::com_ptr<Component> component;
    cf::com_ptr<VizAru::IUserProfileSync> sync;
    Users memory;
    Users base;
    std::set<Text> users_replaced;
    std::set<std::pair<Text, Text>> keys_replaced;
};

const Keys* find(const Users& users, const Text& user)
{
    const auto found = users.find(user);
    return found != users.end() ? &found->second : nullptr;
}

const Values* find(const Keys* keys, const Text& key)
{
    if (keys == nullptr) return nullptr;
    const auto found = keys->find(key);
    return found != keys->end() ? &found->second : nullptr;
}

// The host's own changes applied to `store`.
Users with_own_changes(Users store, const Host& host)
{
    std::set<Text> users(host.users_replaced.begin(), host.users_replaced.end());
    for (const auto& entry : host.memory) users.insert(entry.first);
    for (const auto& entry : host.base) users.insert(entry.first);
    for (const Text& user : users) {
        const Keys* mine = find(host.memory, user);
        const Keys* base = find(host.base, user);
        if (host.users_replaced.count(user) != 0) {
            if (mine != nullptr)
                store[user] = *mine;
            else
                store.erase(user);
            continue;
        }
        if (mine != nullptr && base == nullptr) store[user];
        std::set<Text> keys;
        if (mine != nullptr)
            for (const auto& entry : *mine) keys.insert(entry.first);
        if (base != nullptr)
            for (const auto& entry : *base) keys.insert(entry.first);
        for (const auto& [replaced_user, key] : host.keys_replaced)
            if (replaced_user == user) keys.insert(key);
        for (const Text& key : keys) {
            const Values* now = find(mine, key);
            const Values* before = find(base, key);
            if (host.keys_replaced.count({user, key}) != 0) {
                if (now != nullptr)
                    store[user][key] = *now;
                else if (store.count(user) != 0)
                    store[user].erase(key);
                continue;
            }
            if (before != nullptr && store.count(user) != 0 && store[user].count(key) != 0)
                for (const Text& value : *before)
                    if (now == nullptr || now->count(value) == 0) store[user][key].erase(value);
            if (now != nullptr) {
                Values added;
                for (const Text& value : *now)
                    if (before == nullptr || before->count(value) == 0) added.insert(value);
                if (before == nullptr || !added.empty()) store[user][key].insert(added.begin(), added.end());
            }
            if (before != nullptr && now == nullptr && store.count(user) != 0) {
                const auto found = store[user].find(key);
                if (found != store[user].end() && found->second.empty()) store[user].erase(found);
            }
        }
        if (base != nullptr && mine == nullptr) {
            const auto found = store.find(user);
            if (found != store.end() && found->second.empty()) store.erase(found);
        }
    }
    return store;
}

// What a component shows of every user the run can name, through ReadAll.
Users shown(Component& component)
{
    Users out;
    for (const Text& user : kUsers) {
        const auto context = str(kContext);
        const auto name = str(user);
        cf::unique_variant profile;
        const CFRESULT read = component.ReadAll(context.get(), name.get(), profile.get());
        if (read == RESULT_NOT_FOUND) continue;
        if (read != RESULT_OK) fail("ReadAll failed with " + std::to_string(read));
        cf::com_ptr<ICfMapStringToVariant> keys;
        expect(profile->vt == CF_VT_UNKNOWN && profile->v.unk != nullptr &&
                   CF_SUCCEEDED(static_cast<ICfUnknown*>(profile->v.unk)->QueryInterface(&IID_ICfMapStringToVariant, keys.put_void())),
               "ReadAll gave no map object");
        Keys& target = out[user];
        uint32_t count = 0;
        (void)keys->GetCount(&count);
        for (uint32_t i = 0; i < count; ++i) {
            cf::unique_string key;
            cf::unique_variant entry;
            (void)keys->GetNameAt(i, key.put());
            (void)keys->GetAt(i, entry.get());
            Values& values = target[Text(key.get(), CfStringLen(key.get()))];
            cf::com_ptr<ICfMapStringToVariant> value_map;
            if (entry->vt == CF_VT_UNKNOWN && entry->v.unk != nullptr)
                (void)static_cast<ICfUnknown*>(entry->v.unk)->QueryInterface(&IID_ICfMapStringToVariant, value_map.put_void());
            uint32_t value_count = 0;
            if (value_map) (void)value_map->GetCount(&value_count);
            for (uint32_t j = 0; j < value_count; ++j) {
                cf::unique_string text;
                (void)value_map->GetNameAt(j, text.put());
                values.insert(Text(text.get(), CfStringLen(text.get())));
            }
        }
    }
    return out;
}

class StationsRun {
public:
    StationsRun(ByteStream& in, const std::string& file) : in_(in)
    {
        const std::string registration = module_path("userprofile_sqlite") + "|" USERPROFILE_SQLITE_CLSID_TEXT "|" + file;
        cf::platform::set_environment("CF_PLUGIN_USERPROFILESOURCE", registration.c_str());
        for (Host& host : hosts_) open(host);
    }

    void run_steps()
    {
        for (int step = 0; step < kMostSteps && !in_.empty(); ++step) one_step(step);
    }

    void finish()
    {
        set_step("final commits", kMostSteps);
        for (Host& host : hosts_) commit(host);
        Host reader;
        open(reader);
        expect_same(shown(*reader.component), store_, "a fresh host");
        for (Host& host : hosts_) host = Host{};
    }

private:
    void open(Host& host)
    {
        host.component = create_component();
        const auto context = str(kContext);
        const CFRESULT initialized = host.component->Initialize(context.get());
        if (initialized != RESULT_OK) fail("Initialize failed with " + std::to_string(initialized));
        expect(CF_SUCCEEDED(host.component->QueryInterface(&IID_IUserProfileSync, host.sync.put_void())),
               "the component does not answer its sync interface");
        host.memory = host.base = store_;
        host.users_replaced.clear();
        host.keys_replaced.clear();
    }

    void one_step(int step)
    {
        Host& host = hosts_[in_.below(kHosts)];
        const Text& user = kUsers[in_.below(3)];
        const Text& key = kKeys[in_.below(2)];
        const Text& value = kValues[in_.below(3)];
        switch (in_.below(9)) {
        case 0:
        case 1: set_step("Add", step); add(host, user, key, value); break;
        case 2: set_step("Remove", step); remove(host, user, key, value); break;
        case 3: set_step("Update", step); update(host, user, key, value); break;
        case 4: set_step("RemoveKey", step); remove_key(host, user, key); break;
        case 5: set_step("RemoveUser", step); remove_user(host, user); break;
        case 6: set_step("Commit", step); commit(host); break;
        default: set_step("Refresh", step); refresh(host); break;
        }
        set_step("checking the host", step);
        expect_same(shown(*host.component), host.memory, "the host");
    }

    static void expect_result(CFRESULT actual, CFRESULT expected)
    {
        if (actual != expected) fail("returned " + std::to_string(actual) + ", the model expects " + std::to_string(expected));
    }

    static void expect_same(const Users& actual, const Users& expected, const char* what)
    {
        if (actual != expected) fail(std::string(what) + " shows " + describe(actual) + ", the model " + describe(expected));
    }

    static CFRESULT call(Host& host, CFRESULT (CF_CALL Component::*operation)(CFSTR, CFSTR, CFSTR, CfVariant*) noexcept,
                         const Text& user, const Text& key, const Text& value)
    {
        const auto context = str(kContext);
        const auto user_name = str(user);
        const auto key_name = str(key);
        cf::unique_variant text;
        text->vt = CF_VT_STRING;
        text->v.str = CfCreateString(value.c_str());
        return (host.component.get()->*operation)(context.get(), user_name.get(), key_name.get(), text.get());
    }

    void add(Host& host, const Text& user, const Text& key, const Text& value)
    {
        expect_result(call(host, &Component::Add, user, key, value), RESULT_OK);
        host.memory[user][key].insert(value);
    }

    void remove(Host& host, const Text& user, const Text& key, const Text& value)
    {
        const Values* values = find(find(host.memory, user), key);
        const bool there = values != nullptr && values->count(value) != 0;
        expect_result(call(host, &Component::Remove, user, key, value), there ? RESULT_OK : RESULT_NOT_FOUND);
        if (there) host.memory[user][key].erase(value);
    }

    // RemoveKey's effect on the model; false when there is no such key.
    bool remove_key_in_model(Host& host, const Text& user, const Text& key)
    {
        if (find(find(host.memory, user), key) == nullptr) return false;
        // A user made here afresh is written whole anyway.
        if (host.base.count(user) != 0 || host.users_replaced.count(user) != 0) host.keys_replaced.insert({user, key});
        host.memory[user].erase(key);
        if (host.memory[user].empty()) host.memory.erase(user);
        return true;
    }

    void update(Host& host, const Text& user, const Text& key, const Text& value)
    {
        const bool there = find(find(host.memory, user), key) != nullptr;
        expect_result(call(host, &Component::Update, user, key, value), there ? RESULT_OK : RESULT_NOT_FOUND);
        if (!there) return;
        (void)remove_key_in_model(host, user, key);
        host.memory[user][key].insert(value);
    }

    void remove_key(Host& host, const Text& user, const Text& key)
    {
        const auto context = str(kContext);
        const auto user_name = str(user);
        const auto key_name = str(key);
        const bool there = find(find(host.memory, user), key) != nullptr;
        expect_result(host.component->RemoveKey(context.get(), user_name.get(), key_name.get()), there ? RESULT_OK : RESULT_NOT_FOUND);
        (void)remove_key_in_model(host, user, key);
    }

    void remove_user(Host& host, const Text& user)
    {
        const auto context = str(kContext);
        const auto user_name = str(user);
        const bool there = host.memory.count(user) != 0;
        expect_result(host.component->RemoveUser(context.get(), user_name.get()), there ? RESULT_OK : RESULT_NOT_FOUND);
        if (!there) return;
        host.users_replaced.insert(user);
        host.memory.erase(user);
    }

    void commit(Host& host)
    {
        const auto context = str(kContext);
        expect_result(host.component->Commit(context.get()), RESULT_OK);
        store_ = with_own_changes(store_, host);
        host.base = host.memory;
        host.users_replaced.clear();
        host.keys_replaced.clear();
    }

    void refresh(Host& host)
    {
        const auto context = str(kContext);
        expect_result(host.sync->Refresh(context.get()), RESULT_OK);
        host.memory = with_own_changes(store_, host);
        host.base = store_;
    }

    ByteStream& in_;
    Users store_;
    std::array<Host, kHosts> hosts_;
};

std::string database_file()
{
    static const std::string file =
        (std::filesystem::temp_directory_path() / ("station_sync_fuzzer." + std::to_string(getpid()) + ".db")).string();
    return file;
}

void remove_database()
{
    std::error_code ignored;
    std::filesystem::remove(database_file(), ignored);
    std::filesystem::remove(database_file() + "-journal", ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    prepare_process();
    std::atexit(remove_database);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteStream in(data, size);
    remove_database();
    trace_set_level(0);
    const LiveCounts live;
    {
        StationsRun run(in, database_file());
        run.run_steps();
        run.finish();
    }
    set_step("the end of the run", kMostSteps);
    live.expect_unchanged();
    return 0;
}

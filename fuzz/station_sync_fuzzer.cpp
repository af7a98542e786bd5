// Fuzz target: three hosts (components) on one SQLite file make changes, commit and refresh in
// an order the input chooses, and are compared after every step with a model of the merge
// rule. The model keeps the store, and for each host what it shows and its own changes since its
// last commit: values added and removed, keys and users it made, keys and users it removed as a
// whole. A commit applies a host's own changes to the store: removed keys and users whole (the
// host's content wins), everything else value by value, and a user left without keys goes; a
// refresh makes the host the store with its own changes on top, which stay its own and count from
// the store brought in (a value added that the store holds, or removed that it lacks, is no change
// any more). The file may also be copied aside and later restored from that copy, as from a
// backup: the store is what it was then, and the revisions after it are handed out again to other
// commits; a refresh still makes each host the store with its own changes on top. At the end
// every host commits and a fresh host must load exactly the store.
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "cf/cf_trace.h"
#include "framework/mapobject/exchange_tree.h"
#include "fuzz/support/byte_stream.h"
#include "fuzz/support/component_host.h"
#include "fuzz/support/expect.h"
#include "fuzz/support/text.h"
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

using KeyName = std::pair<Text, Text>;

struct Host {
    cf::com_ptr<Component> component;
    cf::com_ptr<VizAru::IUserProfileSync> sync;
    Users memory;
    // Own changes since the last commit.
    std::map<KeyName, Values> added;
    std::map<KeyName, Values> removed;
    std::set<Text> users_made;
    std::set<KeyName> keys_made;
    std::set<Text> users_replaced;
    std::set<KeyName> keys_replaced;
    // Users and keys touched by any own change, and those made by the first of them: these are
    // written whole, so that a RemoveKey inside a user made afresh removes nothing stored.
    std::set<Text> users_touched;
    std::set<KeyName> keys_touched;
    std::set<Text> users_fresh;

    void forget_changes()
    {
        added.clear();
        removed.clear();
        users_made.clear();
        keys_made.clear();
        users_replaced.clear();
        keys_replaced.clear();
        users_touched.clear();
        keys_touched.clear();
        users_fresh.clear();
    }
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
    std::set<Text> users(host.users_touched.begin(), host.users_touched.end());
    for (const Text& user : users) {
        const Keys* mine = find(host.memory, user);
        if (host.users_replaced.count(user) != 0) {
            if (mine != nullptr)
                store[user] = *mine;
            else
                store.erase(user);
            continue;
        }
        if (mine != nullptr && host.users_made.count(user) != 0) store[user];
        for (const auto& [name, values] : host.removed) {
            if (name.first != user || store.count(user) == 0 || store[user].count(name.second) == 0) continue;
            for (const Text& value : values) store[user][name.second].erase(value);
        }
        for (const KeyName& name : host.keys_replaced) {
            if (name.first != user) continue;
            const Values* now = find(mine, name.second);
            if (now != nullptr)
                store[user][name.second] = *now;
            else if (store.count(user) != 0)
                store[user].erase(name.second);
        }
        for (const KeyName& name : host.keys_made)
            if (name.first == user && host.keys_replaced.count(name) == 0 && find(mine, name.second) != nullptr)
                store[user][name.second];
        for (const auto& [name, values] : host.added) {
            if (name.first != user || host.keys_replaced.count(name) != 0) continue;
            const Values* now = find(mine, name.second);
            for (const Text& value : values)
                if (now != nullptr && now->count(value) != 0) store[user][name.second].insert(value);
        }
        // A user exists only while it holds a key: one that this host's changes leave without
        // keys goes, whatever the host itself still shows of it.
        const auto found = store.find(user);
        if (found != store.end() && found->second.empty()) store.erase(found);
    }
    return store;
}

// One user's keys and values as the walk reports them; a key without a map below it has none.
class KeysReader final : public VizAru::exchange::Visitor {
public:
    explicit KeysReader(Keys& keys) : keys_(keys) {}
    void key(cf::unique_string& name, const CfVariant&) override { values_ = &keys_[text_of(name.get())]; }
    void value(cf::unique_string& name, const CfVariant&) override { values_->insert(text_of(name.get())); }
    bool go_on(const VizAru::exchange::Outcome&) override { return true; }

private:
    Keys& keys_;
    Values* values_ = nullptr;
};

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
        KeysReader reader(out[user]);
        (void)VizAru::exchange::visit(*profile.get(), reader, VizAru::exchange::Level::keys);
    }
    return out;
}

class StationsRun {
public:
    StationsRun(ByteStream& in, const std::string& file) : in_(in), file_(file), copy_(file + ".copy")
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
        host.memory = store_;
        host.forget_changes();
    }

    void one_step(int step)
    {
        const uint32_t which = in_.below(kHosts);
        Host& host = hosts_[which];
        const Text& user = kUsers[in_.below(3)];
        const Text& key = kKeys[in_.below(2)];
        const Text& value = kValues[in_.below(3)];
        const uint32_t operation = in_.below(10);
        // To follow a finding: STATION_SYNC_STEPS=1 prints every step.
        static const bool shown_steps = std::getenv("STATION_SYNC_STEPS") != nullptr;
        if (shown_steps)
            std::fprintf(stderr, "step %d: host %u op %u %s/%s/%s\n", step, which, operation,
                         std::string(user.begin(), user.end()).c_str(), std::string(key.begin(), key.end()).c_str(),
                         std::string(value.begin(), value.end()).c_str());
        switch (operation) {
        case 0:
        case 1: set_step("Add", step); add(host, user, key, value); break;
        case 2: set_step("Remove", step); remove(host, user, key, value); break;
        case 3: set_step("Update", step); update(host, user, key, value); break;
        case 4: set_step("RemoveKey", step); remove_key(host, user, key); break;
        case 5: set_step("RemoveUser", step); remove_user(host, user); break;
        case 6: set_step("Commit", step); commit(host); break;
        case 9: set_step(kept_ ? "Restore" : "Backup", step); kept_ ? restore() : back_up(); break;
        default: set_step("Refresh", step); refresh(host); break;
        }
        set_step("checking the host", step);
        expect_same(shown(*host.component), host.memory, "the host");
        if (shown_steps) std::fprintf(stderr, "  host %u: %s\n", which, describe(host.memory).c_str());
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

    // What every recorded change does first: a user or key met for the first time since the
    // last commit is touched, and made afresh when that first change made it.
    static void touch(Host& host, const Text& user, const Text& key, bool makes_user)
    {
        if (host.users_touched.insert(user).second && makes_user) host.users_fresh.insert(user);
        host.keys_touched.insert({user, key});
    }

    void add(Host& host, const Text& user, const Text& key, const Text& value)
    {
        expect_result(call(host, &Component::Add, user, key, value), RESULT_OK);
        const bool new_user = host.memory.count(user) == 0;
        const bool new_key = find(find(host.memory, user), key) == nullptr;
        const bool new_value = new_key || host.memory[user][key].count(value) == 0;
        touch(host, user, key, new_user);
        if (new_user) host.users_made.insert(user);
        if (new_key) host.keys_made.insert({user, key});
        if (new_value) {
            // A value removed and added again is where it was.
            if (host.removed[{user, key}].erase(value) == 0) host.added[{user, key}].insert(value);
        }
        host.memory[user][key].insert(value);
    }

    void remove(Host& host, const Text& user, const Text& key, const Text& value)
    {
        const Values* values = find(find(host.memory, user), key);
        const bool there = values != nullptr && values->count(value) != 0;
        expect_result(call(host, &Component::Remove, user, key, value), there ? RESULT_OK : RESULT_NOT_FOUND);
        if (!there) return;
        touch(host, user, key, false);
        if (host.added[{user, key}].erase(value) == 0) host.removed[{user, key}].insert(value);
        host.memory[user][key].erase(value);
    }

    // RemoveKey's effect on the model; false when there is no such key.
    bool remove_key_in_model(Host& host, const Text& user, const Text& key)
    {
        if (find(find(host.memory, user), key) == nullptr) return false;
        touch(host, user, key, false);
        // A user made afresh is written whole: nothing of the key is left to write.
        if (host.users_fresh.count(user) == 0) host.keys_replaced.insert({user, key});
        host.added.erase({user, key});
        host.removed.erase({user, key});
        host.keys_made.erase({user, key});  // made and removed again: nothing of it is this host's
        host.memory[user].erase(key);
        if (host.memory[user].empty()) {
            host.memory.erase(user);
        }
        return true;
    }

    void update(Host& host, const Text& user, const Text& key, const Text& value)
    {
        const bool there = find(find(host.memory, user), key) != nullptr;
        expect_result(call(host, &Component::Update, user, key, value), there ? RESULT_OK : RESULT_NOT_FOUND);
        if (!there) return;
        (void)remove_key_in_model(host, user, key);
        const bool new_user = host.memory.count(user) == 0;
        if (new_user) host.users_made.insert(user);
        host.keys_made.insert({user, key});
        host.added[{user, key}].insert(value);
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
        host.users_touched.insert(user);
        host.users_fresh.erase(user);
        host.users_replaced.insert(user);
        host.memory.erase(user);
    }

    void commit(Host& host)
    {
        const auto context = str(kContext);
        expect_result(host.component->Commit(context.get()), RESULT_OK);
        store_ = with_own_changes(store_, host);
        host.forget_changes();
        if (std::getenv("STATION_SYNC_STEPS") != nullptr) {
            Host reader;
            open(reader);
            std::fprintf(stderr, "  store: %s\n  file:  %s\n", describe(store_).c_str(), describe(shown(*reader.component)).c_str());
        }
    }

    void refresh(Host& host)
    {
        const auto context = str(kContext);
        expect_result(host.sync->Refresh(context.get()), RESULT_OK);
        host.memory = with_own_changes(store_, host);
        // The host's own changes count from the store it brought in: a value added here that the
        // store holds now, or one removed here that it no longer holds, is no change any more.
        for (auto& [name, values] : host.added) {
            const Values* stored = find(find(store_, name.first), name.second);
            for (auto at = values.begin(); at != values.end();)
                at = stored != nullptr && stored->count(*at) != 0 ? values.erase(at) : std::next(at);
        }
        for (auto& [name, values] : host.removed) {
            const Values* stored = find(find(store_, name.first), name.second);
            for (auto at = values.begin(); at != values.end();)
                at = stored == nullptr || stored->count(*at) == 0 ? values.erase(at) : std::next(at);
        }
        // A user made afresh that the store holds now counts value by value from here on.
        for (auto at = host.users_fresh.begin(); at != host.users_fresh.end();)
            at = store_.count(*at) != 0 ? host.users_fresh.erase(at) : std::next(at);
    }

    // Runs SQL on the file through a connection of its own, as an administrator's tool would.
    void on_file(const std::string& sql)
    {
        sqlite3* db = nullptr;
        const bool opened = sqlite3_open(file_.c_str(), &db) == SQLITE_OK;
        sqlite3_busy_timeout(db, 5000);
        const bool ran = opened && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        const std::string message = db != nullptr ? sqlite3_errmsg(db) : "no memory";
        sqlite3_close(db);
        if (!ran) fail("the file could not be copied or restored: " + message);
    }

    void back_up()
    {
        std::error_code ignored;
        std::filesystem::remove(copy_, ignored);
        on_file("VACUUM INTO '" + copy_ + "'");
        kept_ = store_;
    }

    void restore()
    {
        std::string sql = "ATTACH '" + copy_ + "' AS older; BEGIN IMMEDIATE;";
        for (const char* table : {"revision_users", "revisions", "key_values", "user_keys", "users", "contexts"})
            sql += std::string("DELETE FROM ") + table + ";";
        for (const char* table : {"contexts", "users", "user_keys", "key_values", "revisions", "revision_users"})
            sql += std::string("INSERT INTO ") + table + " SELECT * FROM older." + table + ";";
        on_file(sql + "COMMIT; DETACH older;");
        store_ = *kept_;
        kept_.reset();
    }

    ByteStream& in_;
    const std::string file_;
    const std::string copy_;
    Users store_;
    std::optional<Users> kept_;  // the store as the copy holds it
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
    std::filesystem::remove(database_file() + ".copy", ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    prepare_process();
    // The name first: statics made before the handler is registered outlive it.
    (void)database_file();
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

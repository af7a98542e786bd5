// A data-source plug-in for tests: it answers Load as the test scripts it (well-formed trees,
// ill-formed objects, failures, exceptions) and records every call with what it received.
// Tests reach the script through the module's extra export ScriptedSourceControl().
#ifndef USERPROFILE_SCRIPTED_SOURCE_H
#define USERPROFILE_SCRIPTED_SOURCE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cf/cf_guid.h"
#include "cf/cf_interfaces.h"
#include "cf/cf_result.h"

namespace scripted {

// {A3C1E7F2-5B64-4D1A-9E2F-7C8B0D4A6E13}
CF_DEFINE_GUID(CLSID_ScriptedSource, 0xA3C1E7F2, 0x5B64, 0x4D1A, 0x9E, 0x2F, 0x7C, 0x8B, 0x0D, 0x4A, 0x6E, 0x13)

using Values = std::set<std::u16string>;
using Keys = std::map<std::u16string, Values>;
using Users = std::map<std::u16string, Keys>;

enum class LoadShape {
    stored,            // what the last successful Save kept under this exact name; else RESULT_NO_DATA
    tree,              // Script::load_tree
    empty_variant,     // success and an empty variant
    integer_root,      // the root is a 32-bit integer
    null_root,         // tag 0x19 with a null pointer
    byref_root,        // the tree's root by reference (0x4019)
    object_tag_root,   // the tree's root under tag 0x35
    root_refuses_map,  // the root answers QueryInterface for the map interface with a failure
    root_count_fails,  // the root's GetCount fails
    root_name_fails,   // the root's GetNameAt fails
    user_not_map,      // the first user's value is a string
    user_refuses_map,  // the first user's object refuses the map interface
    key_not_map,       // the first key's value is an integer
    key_count_fails,   // the first key's object fails GetCount
    repeated_names,    // the root names the first user twice, the second time with Script::load_tree2
};

struct Script {
    CFRESULT start_result = RESULT_OK;
    bool start_throws = false;
    CFRESULT load_result = RESULT_OK;
    LoadShape load_shape = LoadShape::stored;
    Users load_tree;
    Keys load_tree2;
    bool load_throws = false;
    CFRESULT save_result = RESULT_OK;
    bool save_throws = false;
    // Answer the change-set interface: commits then arrive as SaveChanges.
    bool takes_changes = false;
    // With takes_changes, also take the record that clears the context.
    bool takes_whole = false;
    // Called at the start of every Save and SaveChanges, on the caller's thread and outside the
    // source's own lock: a data source that calls back into the component.
    std::function<void()> in_save;
    // The same at the start of every Load: a data source that calls back while it loads.
    std::function<void()> in_load;
    // Answer the sync interface: ReadChanges answers these, WaitForChange waits for
    // Control::pending_change (or answers wait_result when that is a failure).
    bool takes_sync = false;
    CFRESULT read_result = RESULT_OK;
    Users read_users;
    std::vector<std::u16string> read_removed;
    bool read_whole = false;
    uint64_t read_revision = 0;
    CFRESULT wait_result = RESULT_OK;
    // Answer the row interface: the component then loads through LoadRows, which hands over what
    // Load would answer (the stored tree, else Script::load_tree) and then answers load_result.
    bool offers_rows = false;
    // A LoadRows that fails part-way: once this many names and values are handed over (-1:
    // never), it answers rows_fail_result, or throws when rows_throw is set.
    int rows_fail_after = -1;
    CFRESULT rows_fail_result = RESULT_FAIL;
    bool rows_throw = false;
    // Hands over a key before any user and then everything else, heeding no answer of the sink.
    bool rows_key_first = false;
    // Answer the by-user interface: LoadUsers hands over the named users of what Load would
    // answer, found under their exact names, and answers users_result (a failure: nothing handed).
    bool offers_users = false;
    CFRESULT users_result = RESULT_OK;
};

// One record of a SaveChanges call, as received.
struct Change {
    uint32_t kind = 0;
    std::u16string user;
    std::u16string key;
    std::u16string value;
    bool operator==(const Change&) const = default;
};

struct Call {
    enum class Kind { start, load, save, save_changes, read_changes, wait_for_change, load_rows, load_users } kind;
    int instance = 0;
    std::u16string name;
    Users tree;              // for save: what the tree held
    bool tree_well_formed = true;  // every level a map object, every value a string equal to its name
    std::vector<Change> changes;   // for save_changes
    uint64_t revision = 0;         // for read_changes and wait_for_change: the revision passed in
    CFRESULT refused = RESULT_OK;  // for load_rows: the first failure a slot of the sink answered
    std::vector<std::u16string> users{};  // for load_users: the names asked for
};

// Holds every Save and SaveChanges (save_gate), or every Load (load_gate), at its start while
// closed, so that tests can see what goes on meanwhile.
class Gate {
public:
    // Closed for the calls of one context name only, or for all when `name` is empty.
    void close(std::u16string name = {})
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
        name_ = std::move(name);
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            closed_ = false;
        }
        changed_.notify_all();
    }
    void pass(const std::u16string& name)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        if (!closed_ || (!name_.empty() && name != name_)) return;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !closed_; });
        --waiting_;
    }
    // Waits until `count` calls are held at the gate; false after `seconds` without.
    bool wait_for_waiting(int count, int seconds = 10)
    {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(seconds), [&] { return waiting_ >= count; });
    }
    int waiting()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::u16string name_;
    int waiting_ = 0;
};

struct Control {
    std::mutex mutex;
    Script script;
    std::vector<Call> calls;
    std::map<std::u16string, Users> stored;
    std::u16string last_creation_string;
    bool last_creation_string_null = true;
    std::atomic<int> live_instances{0};
    std::atomic<int> created{0};
    std::atomic<int> live_answer_objects{0};  // hand-built ill-formed objects still alive
    ICfMapStringToVariant* kept = nullptr;     // the root of a by-reference answer
    Gate save_gate;
    Gate load_gate;
    std::atomic<bool> pending_change{false};
    std::atomic<int> waiting_for_change{0};

    void reset()
    {
        std::lock_guard<std::mutex> guard(mutex);
        script = Script{};
        calls.clear();
        stored.clear();
        last_creation_string.clear();
        last_creation_string_null = true;
        created = 0;
        save_gate.open();
        load_gate.open();
        pending_change = false;
        if (kept != nullptr) kept->Release();
        kept = nullptr;
    }
    // Records what the sink answered in the last load_rows call.
    void note_refusal(CFRESULT refused)
    {
        std::lock_guard<std::mutex> guard(mutex);
        for (auto call = calls.rbegin(); call != calls.rend(); ++call)
            if (call->kind == Call::Kind::load_rows) {
                if (call->refused == RESULT_OK) call->refused = refused;
                return;
            }
    }
    std::vector<Call> calls_of(Call::Kind kind)
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Call> out;
        for (const Call& call : calls)
            if (call.kind == kind) out.push_back(call);
        return out;
    }
};

using ControlFn = Control* (*)();

}  // namespace scripted

#endif  // USERPROFILE_SCRIPTED_SOURCE_H

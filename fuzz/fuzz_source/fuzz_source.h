// The fuzzing data source: a plug-in whose next answers a fuzz target sets before it calls
// Initialize or Commit, and whose calls it reads back afterwards. Targets reach the control
// block through the module's extra export FuzzSourceControl(). Fuzzing runs on one thread, so
// the block has no lock.
#ifndef USERPROFILE_FUZZ_SOURCE_H
#define USERPROFILE_FUZZ_SOURCE_H

#include <string>
#include <vector>

#include "cf/cf_guid.h"
#include "cf/cf_result.h"

namespace fuzz_source {

// {E5A0C7D3-2F4B-4E81-9B6A-3D5C8F1E2A47}
CF_DEFINE_GUID(CLSID_FuzzSource, 0xE5A0C7D3, 0x2F4B, 0x4E81, 0x9B, 0x6A, 0x3D, 0x5C, 0x8F, 0x1E, 0x2A, 0x47)
#define FUZZ_SOURCE_CLSID_TEXT "{E5A0C7D3-2F4B-4E81-9B6A-3D5C8F1E2A47}"

enum class Throw { nothing, standard, other };

struct Behaviour {
    CFRESULT creation_result = RESULT_OK;  // a failure: no instance is made
    CFRESULT start_result = RESULT_OK;
    Throw start_throws = Throw::nothing;
    CFRESULT load_result = RESULT_OK;
    Throw load_throws = Throw::nothing;  // thrown after the answer was stored
    CFRESULT save_result = RESULT_OK;
    Throw save_throws = Throw::nothing;
    // Asked at Initialize: the new instance answers the change-set interface, and its commits
    // arrive as SaveChanges, which answers as Save would.
    bool takes_changes = false;
};

// One record of a SaveChanges call, as received.
struct Change {
    uint32_t kind = 0;
    std::u16string user;
    std::u16string key;
    std::u16string value;
};

struct Call {
    enum class Kind { start, load, save, save_changes } kind;
    int instance = 0;
    std::u16string name;
};

struct Control {
    Behaviour next;
    // The next Load's answer: its 16 bytes move into the caller's variant with whatever they
    // own, once. A Load without a pending answer leaves the variant as it was given.
    CfVariant answer{};
    bool answer_pending = false;
    // A copy of the last tree Save received (the plug-in's own references), until taken.
    CfVariant saved{};
    bool saved_pending = false;
    // The records of the last SaveChanges.
    std::vector<Change> changes;

    std::vector<Call> calls;
    int created = 0;
    int live_instances = 0;
};

using ControlFn = Control* (*)();

}  // namespace fuzz_source

#endif  // USERPROFILE_FUZZ_SOURCE_H

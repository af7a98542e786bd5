// Load answers drawn from the input: trees of hand-made map objects three levels deep (users,
// keys, values), each object answering as a map should or, when faults are asked for,
// misbehaving in one of the ways a data source's objects might, and entry values that are no
// map at all. The model reads the objects' own description, never their operations, to tell
// what the import must make of an answer.
#ifndef USERPROFILE_FUZZ_ANSWER_TREE_H
#define USERPROFILE_FUZZ_ANSWER_TREE_H

#include <deque>
#include <functional>
#include <vector>

#include "cf/cf_handles.hpp"
#include "fuzz/support/byte_stream.h"
#include "fuzz/support/profile_model.h"
#include "fuzz/support/text_source.h"

namespace fuzz {

// Not cf::implements: its QueryInterface misbehaves on purpose (a success that stores nothing).
class AnswerMap final : public ICfMapStringToVariant {
public:
    enum class Query { map, refuses, null_success };
    enum class Count { entries, fails, stores_nothing, more, fewer };
    enum class NameReply { text, null_success, fails, fails_with_string };
    // raw: the value's 16 bytes as they are, for tags the core library does not know (they own
    // nothing; a pointer in them is borrowed).
    enum class ValueReply { copy, fails, fails_after_storing, raw };
    struct Entry {
        NameReply name_reply = NameReply::text;
        Text name;
        ValueReply value_reply = ValueReply::copy;
        CfVariant value{};  // owned by the map unless raw
    };

    static AnswerMap* create();  // count 0
    static int live() noexcept;

    Query query = Query::map;
    Count count = Count::entries;
    uint32_t count_change = 0;  // entries reported beyond (more) or short of (fewer) the real ones
    std::vector<Entry> entries;

    uint32_t CF_CALL AddRef() noexcept override;
    uint32_t CF_CALL Release() noexcept override;
    CFRESULT CF_CALL QueryInterface(const CfGuid* iid, void** out) noexcept override;
    CFRESULT CF_CALL GetCount(uint32_t* count) noexcept override;
    CFRESULT CF_CALL GetAt(uint32_t index, CfVariant* value) noexcept override;
    CFRESULT CF_CALL GetAtRef(uint32_t index, CfVariant** value) noexcept override;
    CFRESULT CF_CALL Contains(CFSTR name, bool* found) noexcept override;
    CFRESULT CF_CALL GetNameAt(uint32_t index, CFSTR* name) noexcept override;
    CFRESULT CF_CALL Lookup(CFSTR name, CfVariant* value) noexcept override;

private:
    AnswerMap() noexcept;
    ~AnswerMap();
    uint32_t references_ = 0;
};

class AnswerTree {
public:
    // With `faults` false every object and value has the shape the import needs.
    AnswerTree(ByteStream& in, TextSource& names, bool faults);
    AnswerTree(const AnswerTree&) = delete;
    AnswerTree& operator=(const AnswerTree&) = delete;
    ~AnswerTree();

    // What Load hands out: a copy of the root variant with references of its own, or its bare
    // bytes for a tag the core library does not know.
    CfVariant answer() const;
    // What the import must make of it.
    LoadOutcome outcome() const;

private:
    AnswerMap* make_node(int level, const std::vector<AnswerMap*>& below);
    CfVariant make_value(int level, const std::vector<AnswerMap*>& below, AnswerMap::ValueReply& reply);
    CfVariant holding(AnswerMap* node, uint16_t tag);
    // The model's reading: the node a value holds for the import, or null (ill-formed).
    AnswerMap* map_of(const CfVariant& value, LoadOutcome& outcome) const;
    void each_entry(const AnswerMap& node, bool value_level, LoadOutcome& outcome,
                    const std::function<void(const Text&, const CfVariant&)>& visit) const;
    KeySet read_keys(const AnswerMap& node, LoadOutcome& outcome) const;
    ValueSet read_values(const AnswerMap& node, LoadOutcome& outcome) const;

    ByteStream& in_;
    TextSource& names_;
    bool faults_;
    std::vector<cf::com_ptr<AnswerMap>> nodes_;  // every node lives as long as the tree
    std::deque<void*> slots_;                    // places that by-reference values point at
    std::vector<cf::com_ptr<ICfUnknown>> others_;  // objects that are no map
    CfVariant root_{};
};

}  // namespace fuzz

#endif  // USERPROFILE_FUZZ_ANSWER_TREE_H

/*
 * Builds from the fuzz input a nested answer for a load, users over keys over values, as map
 * objects that can be told to misbehave, and works out what a reader should get from it.
 * AnswerTree makes the nodes bottom up and sets the replies stored in each one; AnswerMap then
 * plays those replies back through its interface. The prediction walks the same stored settings
 * without calling the objects, so a change to how a reply is played needs the matching change in
 * the walk. Values either own a reference or borrow a node, and every cleanup depends on telling
 * the two apart.
 */
#include "fuzz/support/answer_tree.h"

#include <algorithm>

#include "fuzz/support/counting_object.h"
#include "fuzz/support/expect.h"
#include "fuzz/support/variant_tags.h"

namespace fuzz {
namespace {

// Raised by the constructor and lowered by the destructor, so a node kept alive by a leftover
// reference still shows here. It is a plain int, with no protection against use from several
// threads.
int g_live_maps = 0;

// Tags whose low twelve bits name an interface, but which the core library does not know.
constexpr uint16_t kMaskedTags[] = {0x1019, 0x1035, 0x8019, CF_VT_ARRAY | CF_VT_UNKNOWN,
                                    CF_VT_ARRAY | CF_VT_BYREF | CF_VT_UNKNOWN};

// Lowers only a well-formed verdict. An ill-formed one stays, so callers may mark in whatever
// order they meet the oddities.
void mark_either(LoadOutcome& outcome)
{
    if (outcome.shape == LoadOutcome::Shape::well_formed) outcome.shape = LoadOutcome::Shape::either;
}

}  // namespace

AnswerMap* AnswerMap::create()
{
    return new AnswerMap();
}

int AnswerMap::live() noexcept
{
    return g_live_maps;
}

AnswerMap::AnswerMap() noexcept
{
    ++g_live_maps;
}

AnswerMap::~AnswerMap()
{
    for (Entry& entry : entries) {
        // A raw value borrows its node under a tag for which no reference was taken, so clearing
        // it could give back a reference it never owned. The failing replies still own theirs and
        // are cleared.
        if (entry.value_reply != ValueReply::raw) (void)CfVariantClear(&entry.value);
    }
    --g_live_maps;
}

uint32_t AnswerMap::AddRef() noexcept
{
    return ++references_;
}

uint32_t AnswerMap::Release() noexcept
{
    const uint32_t now = --references_;
    if (now == 0) delete this;
    return now;
}

CFRESULT AnswerMap::QueryInterface(const CfGuid* iid, void** out) noexcept
{
    if (out == nullptr) return RESULT_NULL_POINTER;
    *out = nullptr;
    if (iid == nullptr) return RESULT_NO_INTERFACE;
    // Both map ids are subject to the query setting, while a plain ICfUnknown request is still
    // answered. An object can thus look healthy until it is asked for its map.
    const bool map = CfGuidEqual(iid, &IID_ICfMapStringToVariant) || CfGuidEqual(iid, &IID_ICfArrayVariant);
    if (!map && !CfGuidEqual(iid, &IID_ICfUnknown)) return RESULT_NO_INTERFACE;
    if (map && query == Query::refuses) return RESULT_NO_INTERFACE;
    // Success with a null result: the out pointer was cleared above and no reference is added.
    if (map && query == Query::null_success) return RESULT_OK;
    *out = static_cast<ICfMapStringToVariant*>(this);
    AddRef();
    return RESULT_OK;
}

CFRESULT AnswerMap::GetCount(uint32_t* out) noexcept
{
    if (out == nullptr) return RESULT_FAIL;
    const auto size = static_cast<uint32_t>(entries.size());
    switch (count) {
    case Count::entries: *out = size; return RESULT_OK;
    // The count is stored although the call fails, so a caller that ignores the result still sees
    // the right number.
    case Count::fails: *out = size; return RESULT_FAIL;
    case Count::stores_nothing: return RESULT_OK;
    // With 2 entries and a change of 3 this reports 5; indexes 2 to 4 then fail in GetNameAt and
    // GetAt.
    case Count::more: *out = size + count_change; return RESULT_OK;
    // The minimum stops the unsigned subtraction from wrapping: 2 entries less 3 gives 0.
    case Count::fewer: *out = size - std::min(size, count_change); return RESULT_OK;
    }
    return RESULT_FAIL;
}

CFRESULT AnswerMap::GetAt(uint32_t index, CfVariant* value) noexcept
{
    if (value == nullptr || index >= entries.size()) return RESULT_FAIL;
    const Entry& entry = entries[index];
    switch (entry.value_reply) {
    case ValueReply::copy: return CfVariantCopy(value, &entry.value);
    case ValueReply::fails: return RESULT_FAIL;
    // The caller receives a real copy together with the failure, and has to clear it even so.
    case ValueReply::fails_after_storing: (void)CfVariantCopy(value, &entry.value); return RESULT_FAIL;
    // Copied bit by bit without a reference, as the entry itself holds none.
    case ValueReply::raw: *value = entry.value; return RESULT_OK;
    }
    return RESULT_FAIL;
}

// Lends the entry's own variant and ignores value_reply, so faults planned for GetAt do not show
// here. The pointer holds only while the entries stay unchanged.
CFRESULT AnswerMap::GetAtRef(uint32_t index, CfVariant** value) noexcept
{
    if (value == nullptr || index >= entries.size()) return RESULT_FAIL;
    *value = &entries[index].value;
    return RESULT_OK;
}

CFRESULT AnswerMap::Contains(CFSTR name, bool* found) noexcept
{
    if (name == nullptr || found == nullptr) return RESULT_FAIL;
    const Text wanted = text_of(name);
    *found = std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) { return entry.name == wanted; });
    return RESULT_OK;
}

CFRESULT AnswerMap::GetNameAt(uint32_t index, CFSTR* name) noexcept
{
    if (name == nullptr || index >= entries.size()) return RESULT_FAIL;
    const Entry& entry = entries[index];
    switch (entry.name_reply) {
    case NameReply::text:
    // The string is made in both cases; with fails_with_string the caller gets a failure and a
    // string it still has to free.
    case NameReply::fails_with_string: {
        const CFRESULT made =
            CfCreateCFSTRfromWCHAR(entry.name.data(), static_cast<int32_t>(entry.name.size()), name);
        if (CF_FAILED(made)) return made;
        return entry.name_reply == NameReply::text ? RESULT_OK : RESULT_FAIL;
    }
    case NameReply::null_success: *name = nullptr; return RESULT_OK;
    case NameReply::fails: return RESULT_FAIL;
    }
    return RESULT_FAIL;
}

// Takes the first entry of that name and goes through GetAt, so a planned value fault applies here
// too. The prediction differs for duplicates: there the last one wins.
CFRESULT AnswerMap::Lookup(CFSTR name, CfVariant* value) noexcept
{
    if (name == nullptr || value == nullptr) return RESULT_FAIL;
    const Text wanted = text_of(name);
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name == wanted) return GetAt(i, value);
    }
    return RESULT_FAIL;
}

// Each level has 1 to 3 nodes that the level above picks from, so one node can hang under several
// parents. Links lead only to the level below, which rules out cycles.
AnswerTree::AnswerTree(ByteStream& in, TextSource& names, bool faults) : in_(in), names_(names), faults_(faults)
{
    std::vector<AnswerMap*> values_level;
    for (uint32_t i = 0, n = 1 + in_.below(3); i < n; ++i) values_level.push_back(make_node(3, {}));
    std::vector<AnswerMap*> keys_level;
    for (uint32_t i = 0, n = 1 + in_.below(3); i < n; ++i) keys_level.push_back(make_node(2, values_level));
    // The root has no entry to keep its reply in, so the reply is dropped. Whether the root owns a
    // reference is read from its tag instead, in the destructor and in answer().
    AnswerMap::ValueReply unused = AnswerMap::ValueReply::copy;
    root_ = make_value(0, {make_node(1, keys_level)}, unused);
}

AnswerTree::~AnswerTree()
{
    // A root with an unsupported tag only borrows its node. This runs before the members are
    // destroyed, so the slots and nodes the root refers to still exist.
    if (supported_tag(root_.vt)) (void)CfVariantClear(&root_);
}

// With a supported tag the caller gets a copy of its own to clear. Otherwise it gets the bare
// bits, which borrow from the tree and must not outlive it.
CfVariant AnswerTree::answer() const
{
    CfVariant out;
    (void)CfVariantInit(&out);
    if (!supported_tag(root_.vt)) return root_;
    if (CfVariantCopy(&out, &root_) != RESULT_OK) fail("CfVariantCopy could not copy a Load answer");
    return out;
}

// Levels count from the root value at 0: entries at 1 are users, at 2 keys, at 3 values. With
// faults off, the fault checks stop before drawing from the input.
AnswerMap* AnswerTree::make_node(int level, const std::vector<AnswerMap*>& below)
{
    AnswerMap* node = AnswerMap::create();
    nodes_.emplace_back(node);
    if (faults_ && in_.chance(20)) node->query = in_.chance(128) ? AnswerMap::Query::refuses : AnswerMap::Query::null_success;
    if (faults_ && in_.chance(28)) {
        static constexpr AnswerMap::Count kCounts[] = {AnswerMap::Count::fails, AnswerMap::Count::stores_nothing,
                                                       AnswerMap::Count::more, AnswerMap::Count::fewer};
        node->count = kCounts[in_.below(4)];
        node->count_change = 1 + in_.below(3);
    }
    // The values' level gets 0 to 4 entries, the others 0 to 3, so empty maps occur as well.
    for (uint32_t i = 0, n = in_.below(level == 3 ? 5 : 4); i < n; ++i) {
        AnswerMap::Entry entry;
        entry.name = names_.text(in_);
        if (faults_ && in_.chance(20)) {
            static constexpr AnswerMap::NameReply kReplies[] = {AnswerMap::NameReply::null_success,
                                                                AnswerMap::NameReply::fails,
                                                                AnswerMap::NameReply::fails_with_string};
            entry.name_reply = kReplies[in_.below(3)];
        } else if (in_.chance(6)) {
            entry.name_reply = AnswerMap::NameReply::null_success;  // allowed: an entry with an empty name
        }
        entry.value = make_value(level, below, entry.value_reply);
        // Only a copy reply may turn into a failure. A raw one must stay raw, because the node's
        // destructor knows from it that the value is borrowed.
        if (faults_ && entry.value_reply == AnswerMap::ValueReply::copy && in_.chance(16)) {
            entry.value_reply = in_.chance(128) ? AnswerMap::ValueReply::fails : AnswerMap::ValueReply::fails_after_storing;
        }
        // The variant is copied as it is, and the entry in the vector takes over its reference;
        // the local one must not be cleared.
        node->entries.push_back(entry);
    }
    return node;
}

CfVariant AnswerTree::holding(AnswerMap* node, uint16_t tag)
{
    CfVariant value;
    (void)CfVariantInit(&value);
    value.vt = tag;
    if ((tag & CF_VT_BYREF) != 0) {
        // Earlier values point into slots_, so its elements must stay in place while it grows.
        slots_.push_back(static_cast<ICfUnknown*>(node));  // borrowed: the tree keeps the node alive
        value.v.byref = &slots_.back();
    } else {
        value.v.unk = static_cast<ICfUnknown*>(node);
        if (supported_tag(tag)) node->AddRef();  // the value's reference; unknown tags borrow
    }
    return value;
}

// Also sets the reply: raw for a borrowed node under a masked tag, copy for everything else. The
// caller must store it with the value, or cleanup goes wrong.
CfVariant AnswerTree::make_value(int level, const std::vector<AnswerMap*>& below, AnswerMap::ValueReply& reply)
{
    reply = AnswerMap::ValueReply::copy;
    CfVariant value;
    (void)CfVariantInit(&value);
    const bool broken = level == 3 || (faults_ && in_.chance(36));
    if (!broken) {
        static constexpr uint16_t kTags[] = {CF_VT_UNKNOWN, CF_VT_UNKNOWN, CF_VT_UNKNOWN, CF_VT_OBJECT,
                                             CF_VT_BYREF | CF_VT_UNKNOWN, CF_VT_BYREF | CF_VT_OBJECT};
        return holding(below[in_.below(static_cast<uint32_t>(below.size()))], kTags[in_.below(6)]);
    }
    // A value that holds no map: at the values' level the import does not read it.
    switch (in_.below(8)) {
    case 0:
    case 1: {
        value.vt = CF_VT_STRING;
        value.v.str = make_string(names_.text(in_)).detach();
        break;
    }
    case 2:
        value.vt = CF_VT_I4;
        value.v.i4 = static_cast<int32_t>(in_.word());
        break;
    case 3:
        value.vt = CF_VT_UNKNOWN;
        if (in_.chance(128)) {
            value.v.unk = CountingObject::create();  // an object, but no map; the value's reference
        }
        break;
    case 4:
        value.vt = CF_VT_BYREF | CF_VT_UNKNOWN;
        if (in_.chance(128)) {
            slots_.push_back(nullptr);
            value.v.byref = &slots_.back();
        }
        break;
    case 5:
        // At the values' level there is nothing below, so this choice leaves the value empty.
        if (!below.empty()) {
            reply = AnswerMap::ValueReply::raw;
            return holding(below[in_.below(static_cast<uint32_t>(below.size()))], kMaskedTags[in_.below(5)]);
        }
        break;
    default:
        break;  // empty
    }
    return value;
}

LoadOutcome AnswerTree::outcome() const
{
    LoadOutcome outcome;
    // The component reads a copy of the answer; a tag the core library does not know copies as empty.
    if (!supported_tag(root_.vt)) {
        outcome.shape = LoadOutcome::Shape::ill_formed;
        return outcome;
    }
    const AnswerMap* root = map_of(root_, outcome);
    if (root == nullptr) return outcome;
    each_entry(*root, false, outcome, [&](const Text& name, const CfVariant& value) {
        const AnswerMap* keys = map_of(value, outcome);
        // Assignment, not merging: if two names are equal after up_to_zero, the later entry
        // replaces the whole content of the earlier one.
        if (keys != nullptr) outcome.users[up_to_zero(name)] = read_keys(*keys, outcome);
    });
    // The walk may have collected users before it met the fault; an ill-formed answer must predict
    // none of them.
    if (outcome.shape == LoadOutcome::Shape::ill_formed) outcome.users.clear();
    return outcome;
}

KeySet AnswerTree::read_keys(const AnswerMap& node, LoadOutcome& outcome) const
{
    KeySet keys;
    each_entry(node, false, outcome, [&](const Text& name, const CfVariant& value) {
        const AnswerMap* values = map_of(value, outcome);
        if (values != nullptr) keys[up_to_zero(name)] = read_values(*values, outcome);
    });
    return keys;
}

ValueSet AnswerTree::read_values(const AnswerMap& node, LoadOutcome& outcome) const
{
    ValueSet values;
    // At this level the entry names are the values themselves, and the variants beside them are
    // ignored.
    each_entry(node, true, outcome, [&](const Text& name, const CfVariant&) { insert_value(values, name); });
    return values;
}

// Finds the node by comparing addresses, never by calling the object. A null pointer, a foreign
// object and a node whose query does not give a map all end as ill-formed.
AnswerMap* AnswerTree::map_of(const CfVariant& value, LoadOutcome& outcome) const
{
    const uint16_t type = value.vt & CF_VT_TYPEMASK;
    if (type != CF_VT_UNKNOWN && type != CF_VT_OBJECT) {
        outcome.shape = LoadOutcome::Shape::ill_formed;
        return nullptr;
    }
    // An interface tag that also carries the array flag: the contract reads it by its low
    // twelve bits, the component may refuse it.
    if ((value.vt & CF_VT_ARRAY) != 0) mark_either(outcome);
    void* pointer = value.v.unk;
    if ((value.vt & CF_VT_BYREF) != 0) pointer = value.v.byref != nullptr ? *static_cast<void**>(value.v.byref) : nullptr;
    for (const auto& node : nodes_) {
        // Values and slots store the node as ICfUnknown, so it is converted the same way before
        // the addresses are compared.
        if (pointer != nullptr && static_cast<void*>(static_cast<ICfUnknown*>(node.get())) == pointer &&
            node->query == AnswerMap::Query::map) {
            return node.get();
        }
    }
    outcome.shape = LoadOutcome::Shape::ill_formed;
    return nullptr;
}

void AnswerTree::each_entry(const AnswerMap& node, bool value_level, LoadOutcome& outcome,
                            const std::function<void(const Text&, const CfVariant&)>& visit) const
{
    const auto size = static_cast<uint32_t>(node.entries.size());
    uint32_t count = size;
    switch (node.count) {
    case AnswerMap::Count::entries: break;
    case AnswerMap::Count::fails: mark_either(outcome); break;          // a count stored with a failure
    case AnswerMap::Count::stores_nothing: mark_either(outcome); count = 0; break;  // the import's preset
    case AnswerMap::Count::more: count = size + node.count_change; break;
    case AnswerMap::Count::fewer: count = size - std::min(size, node.count_change); break;
    }
    const CfVariant nothing{};
    // Stops as soon as a visit finds the answer ill-formed. With 2 entries and a count of 5, index
    // 2 passes an empty variant: above the values' level map_of rejects it and the loop ends,
    // while at the values' level all three extra entries are visited with empty names.
    for (uint32_t i = 0; i < count && outcome.shape != LoadOutcome::Shape::ill_formed; ++i) {
        Text name;
        const CfVariant* value = &nothing;
        if (i >= size) {
            mark_either(outcome);  // the name fails: an empty name to a reader of the contract
            if (value_level) mark_either(outcome);
        } else {
            const AnswerMap::Entry& entry = node.entries[i];
            switch (entry.name_reply) {
            case AnswerMap::NameReply::text: name = entry.name; break;
            case AnswerMap::NameReply::null_success: break;
            // The name stays empty but the entry is still visited, so it can add an empty name to
            // the result.
            case AnswerMap::NameReply::fails: mark_either(outcome); break;
            case AnswerMap::NameReply::fails_with_string: mark_either(outcome); name = entry.name; break;
            }
            switch (entry.value_reply) {
            case AnswerMap::ValueReply::copy:
            case AnswerMap::ValueReply::raw: value = &entry.value; break;
            case AnswerMap::ValueReply::fails:
                if (value_level) mark_either(outcome);  // an unread value; above, an empty variant holds no map
                break;
            case AnswerMap::ValueReply::fails_after_storing: mark_either(outcome); value = &entry.value; break;
            }
        }
        visit(name, *value);
    }
}

}  // namespace fuzz

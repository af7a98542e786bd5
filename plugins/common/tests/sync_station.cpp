/*
 * Drives one data-source instance through its framework interfaces and turns the answers into
 * plain values that tests can compare. A Station takes the change-set and sync interfaces from its
 * source once, when it is made; committing records goes through the first, and reading and waiting
 * through the second, while loading and saving whole trees use the source itself. Strings and
 * variants are built for each call, and what comes back is unpacked into maps and sorted lists.
 * The remaining functions build trees, describe answers for failure messages and summarise
 * timings.
 */
#include "plugins/common/tests/sync_station.h"

#include <algorithm>
#include <sstream>

#include "framework/mapobject/exchange_tree.h"
#include "plugins/common/tests/source_test.h"

namespace source_test {
namespace {

using VizAru::CCfString;

// A new framework string holding `text`, inner zero units included; the receiver's to destroy.
CFSTR new_string(const std::u16string& text)
{
    // Stays null if the string cannot be made, and is returned that way.
    CFSTR made = nullptr;
    (void)CfCreateCFSTRfromWCHAR(text.data(), static_cast<int32_t>(text.size()), &made);
    return made;
}

std::vector<std::u16string> texts_in(const CfVariant& value)
{
    std::vector<std::u16string> texts;
    // Anything but a one-dimensional array of strings, an empty variant included, reads as no
    // names at all.
    if (value.vt != (CF_VT_ARRAY | CF_VT_STRING) || value.v.array == nullptr) return texts;
    uint32_t dims = 0;
    const CfSafeArrayBound* bounds = nullptr;
    if (CF_FAILED(CfSafeArrayGetBounds(value.v.array, &dims, &bounds)) || dims != 1 || bounds == nullptr) return texts;
    cf::array_access access(value.v.array);
    const auto* elements = static_cast<const CFSTR*>(access.data());
    for (uint32_t i = 0; elements != nullptr && i < bounds[0].count; ++i)
        texts.push_back(support::text_of(elements[i]));
    // Sorted so that a comparison does not depend on the order in which the source lists the
    // names.
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace

Station::Station(Source source, bool change_sets) : source_(std::move(source))
{
    // Without a source both interfaces stay empty. With `change_sets` false only the sink does,
    // and commit() then answers RESULT_NO_INTERFACE.
    if (!source_) return;
    if (change_sets) (void)source_->QueryInterface(&IID_IUserProfileChangeSink, sink_.put_void());
    (void)source_->QueryInterface(&IID_IUserProfileSourceSync, sync_.put_void());
}

CFRESULT Station::load(const std::u16string& context, Users* users)
{
    cf::unique_variant answer;
    const CFRESULT loaded = source_->Load(new_string(context), answer.get());
    // An answer left empty becomes a map without users, so nothing from an earlier call stays in
    // `*users`.
    if (users != nullptr) *users = answer.vt() == CF_VT_EMPTY ? Users{} : users_in(*answer.get());
    return loaded;
}

CFRESULT Station::commit(const std::u16string& context, const std::vector<Record>& records)
{
    if (!sink_) return RESULT_NO_INTERFACE;
    std::vector<cf::unique_string> strings;
    std::vector<UserProfileChange> changes;
    // Room for up to three strings a record: user, key and value. `strings` owns them while
    // `changes` holds bare pointers, so it has to live until SaveChanges returns.
    strings.reserve(records.size() * 3);
    for (const Record& record : records) {
        UserProfileChange change{static_cast<uint32_t>(record.kind), 0, nullptr, nullptr, nullptr};
        if (record.kind == USERPROFILE_CONTEXT_CLEARED) {  // names nothing
            changes.push_back(change);
            continue;
        }
        strings.emplace_back(new_string(record.user));
        change.user = strings.back().get();
        // These kinds name a user alone, so key and value stay null. A dropped key names user and
        // key; only added and removed values fill all three.
        const bool user_record = record.kind == USERPROFILE_USER_PRESENT || record.kind == USERPROFILE_USER_REMOVED ||
                                 record.kind == USERPROFILE_USER_DROPPED;
        if (!user_record) {
            strings.emplace_back(new_string(record.key));
            change.key = strings.back().get();
        }
        if (record.kind == USERPROFILE_VALUE_ADDED || record.kind == USERPROFILE_VALUE_REMOVED) {
            strings.emplace_back(new_string(record.value));
            change.value = strings.back().get();
        }
        changes.push_back(change);
    }
    return sink_->SaveChanges(new_string(context), changes.data(), static_cast<uint32_t>(changes.size()));
}

CFRESULT Station::save_tree(const std::u16string& context, const Users& users)
{
    cf::unique_variant tree;
    cf::com_ptr<ICfMapStringToVariant> root = tree_holding(users);
    tree->vt = CF_VT_UNKNOWN;
    tree->v.unk = static_cast<ICfUnknown*>(root.get());
    // Two owners hold the tree, `root` and the variant, and each needs a reference of its own to
    // release.
    root->AddRef();
    return source_->Save(new_string(context), tree.get());
}

ChangesRead Station::read_changes(const std::u16string& context, uint64_t revision)
{
    ChangesRead read;
    // Goes in as the revision to read from and comes back as the one answered, so a call that
    // leaves it alone shows the number asked for.
    read.revision = revision;
    cf::unique_variant users;
    cf::unique_variant removed;
    read.result = sync_->ReadChanges(new_string(context), &read.revision, users.get(), removed.get(), &read.whole);
    read.users_empty = users.vt() == CF_VT_EMPTY;
    read.removed_empty = removed.vt() == CF_VT_EMPTY;
    if (!read.users_empty) read.users = users_in(*users.get());
    read.removed = texts_in(*removed.get());
    return read;
}

CFRESULT Station::wait(const std::u16string& context, uint64_t revision, uint32_t timeout_ms)
{
    return sync_->WaitForChange(new_string(context), revision, timeout_ms);
}

// Names with every unit; each value's entry holds a text that is not the value, which the
// source must not read.
struct UnreadValues : VizAru::exchange::UnitTexts {
    CFSTR value(const std::u16string&, const CCfString&) const { return CfCreateString(u"unread"); }
};

cf::com_ptr<ICfMapStringToVariant> tree_holding(const Users& users)
{
    return VizAru::exchange::build(users, UnreadValues{});
}

std::string describe(const ChangesRead& read)
{
    std::ostringstream out;
    out << "result " << read.result << ", revision " << read.revision << ", whole " << read.whole << ", users "
        << describe(read.users) << ", removed [";
    for (const auto& user : read.removed) out << ' ' << describe(user);
    out << " ]";
    return out.str();
}

Spread spread_of(std::vector<double> samples)
{
    Spread spread;
    // Without samples the Spread keeps its defaults, as there is no element to index.
    if (samples.empty()) return spread;
    std::sort(samples.begin(), samples.end());
    // For an even count this is the upper of the two middle samples: with ten, index 5, the sixth
    // smallest.
    spread.median = samples[samples.size() / 2];
    spread.largest = samples.back();
    return spread;
}

}  // namespace source_test

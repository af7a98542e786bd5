// One data-source instance driven as the component drives it, for the tests of the sync
// extension: contexts loaded, change sets committed, other instances' commits read and waited for.
#ifndef USERPROFILE_COMMON_TESTS_SYNC_STATION_H
#define USERPROFILE_COMMON_TESTS_SYNC_STATION_H

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cf/cf_handles.hpp"
#include "plugins/common/tests/profiles.h"
#include "userprofile/change_set.h"
#include "userprofile/source_sync.h"
#include "userprofile/userprofile.h"

namespace source_test {

using Source = cf::com_ptr<IUserProfileDatasource>;

// RESULT_FALSE of the sync extension: a success code, "no".
inline constexpr CFRESULT kNo = static_cast<CFRESULT>(0x00000001u);

struct Record {
    UserProfileChangeKind kind;
    std::u16string user;
    std::u16string key = {};
    std::u16string value = {};
};

// What one ReadChanges answered.
struct ChangesRead {
    CFRESULT result = RESULT_FAIL;
    uint64_t revision = 0;
    Users users;
    std::vector<std::u16string> removed;
    bool whole = false;
    bool users_empty = true;    // the users variant was left empty
    bool removed_empty = true;  // the removed-users variant was left empty
};

class Station {
public:
    // `change_sets`: whether it asks for the change-set extension, as the component does; a
    // station that does not commits whole trees.
    explicit Station(Source source, bool change_sets = true);

    bool usable() const noexcept { return static_cast<bool>(sync_); }
    // Load of `context`; the tree it answered in `users`.
    CFRESULT load(const std::u16string& context, Users* users = nullptr);
    CFRESULT commit(const std::u16string& context, const std::vector<Record>& records);
    // Save of a whole tree, as a host without the change-set extension commits.
    CFRESULT save_tree(const std::u16string& context, const Users& users);
    ChangesRead read_changes(const std::u16string& context, uint64_t revision = 0);
    CFRESULT wait(const std::u16string& context, uint64_t revision, uint32_t timeout_ms);

    IUserProfileSourceSync* sync() const noexcept { return sync_.get(); }
    IUserProfileDatasource* source() const noexcept { return source_.get(); }

private:
    Source source_;
    cf::com_ptr<IUserProfileChangeSink> sink_;
    cf::com_ptr<IUserProfileSourceSync> sync_;
};

// A map tree in the exchange shape holding `users`, for Save.
cf::com_ptr<ICfMapStringToVariant> tree_holding(const Users& users);

std::string describe(const ChangesRead& read);

// The median and the largest of `samples`, in milliseconds.
struct Spread {
    double median = 0;
    double largest = 0;
};
Spread spread_of(std::vector<double> samples);

}  // namespace source_test

#endif  // USERPROFILE_COMMON_TESTS_SYNC_STATION_H

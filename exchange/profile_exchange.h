// Profiles in and out of the store in the exchange shape: a map object of users, each a map
// object of keys, each a map object whose entry names are the key's values.
#ifndef USERPROFILE_PROFILE_EXCHANGE_H
#define USERPROFILE_PROFILE_EXCHANGE_H

#include <vector>

#include "cf/cf_handles.hpp"
#include "store/profile_context.h"
#include "userprofile/row_source.h"
#include "userprofile/user_source.h"
#include "userprofile/userprofile.h"

namespace VizAru {

// Asks the context's data source (`source`) for its profiles and imports them. Returns the data
// source's result; RESULT_FAIL when a successful answer is not the exchange shape (nothing
// imported); RESULT_INVALID_ARG without a data source or a context name.
CFRESULT LoadConfiguration(IUserProfileDatasource* source, ProfileContext& context);

// The same through a data source that hands over its rows (`rows`, the same object's row
// interface): the rows are built straight into the context, with no tree between. The data
// source's result; RESULT_FAIL when a successful answer handed over rows out of shape (nothing
// imported). What a slot of the sink threw (memory ran out) is thrown again here once the data
// source has answered, as the tree's import would throw it; the context's users are then as they were.
CFRESULT load_rows(IUserProfileRowSource* rows, ProfileContext& context);

// Through a data source's by-user interface (`source`): the users named `users` (folded names,
// none for only opening the context) into `into` and `key_names`, which are replaced on success
// only. The data source's result; RESULT_FAIL when a successful answer handed over rows out of
// shape; what a slot threw is thrown again once the data source has answered.
CFRESULT load_users(IUserProfileUserSource* source, const CCfString& context_name, const std::vector<CCfString>& users,
                    UserMap& into, NamePool& key_names);

// Rebuilds the context's users from `value` (which it clears). False, with the users as they
// were, when the answer is not the exchange shape.
bool ImportProfiles(ProfileContext& context, CfVariant& value);

// The users of an answer in the exchange shape, into `users`, with their key names pooled in
// `key_names` (both replaced only on success); clears `value`. False when the answer is not the
// exchange shape.
bool import_users(CfVariant& value, UserMap& users, NamePool& key_names);

// The whole context as a tree of map objects in `result` (initialised here).
void ExportProfiles(const ProfileContext& context, CfVariant* result);

// One user's branch of the export: the user's map object in `result` (tag 0x19).
void export_user(const KeyMap& keys, CfVariant* result);

// Hands the whole context to its data source's Save and returns Save's answer.
CFRESULT SaveConfiguration(IUserProfileDatasource* source, ProfileContext& context);
// Hands a tree that ExportProfiles made of the context to its data source's Save.
CFRESULT save_exported(IUserProfileDatasource* source, ProfileContext& context, cf::unique_variant& tree);

}  // namespace VizAru

#endif  // USERPROFILE_PROFILE_EXCHANGE_H

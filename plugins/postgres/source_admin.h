// What an administrator asks of the server beyond Load and Save, on a connection of its own:
// the contexts that hold users, and VACUUM FULL of the profile tables, which gives their free
// space back to the system.
#ifndef USERPROFILE_POSTGRES_SOURCE_ADMIN_H
#define USERPROFILE_POSTGRES_SOURCE_ADMIN_H

#include <vector>

#include "plugins/common/profile_tree.h"
#include "plugins/postgres/connection_string.h"

namespace postgres_source {

std::vector<profile_source::Text> stored_contexts(const ConnectionString& target);
void compact_tables(const ConnectionString& target);

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_SOURCE_ADMIN_H

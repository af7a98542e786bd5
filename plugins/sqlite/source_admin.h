// What an administrator asks of the database file beyond Load and Save, on a connection of its
// own: the contexts that hold users, and VACUUM, which gives the free pages back.
#ifndef USERPROFILE_SQLITE_SOURCE_ADMIN_H
#define USERPROFILE_SQLITE_SOURCE_ADMIN_H

#include <string>
#include <vector>

#include "plugins/common/profile_tree.h"
#include "plugins/sqlite/database.h"

namespace sqlite_source {

std::vector<profile_source::Text> stored_contexts(const std::string& file, const Bounds& bounds);
void compact_file(const std::string& file, const Bounds& bounds);

}  // namespace sqlite_source

#endif  // USERPROFILE_SQLITE_SOURCE_ADMIN_H

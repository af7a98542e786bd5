// The benchmark program as a host: the component module loaded through the platform's module
// loading and created through its entry point, the data source chosen by the variable that the
// foundation library reads, and framework strings owned for as long as a figure needs them.
#ifndef USERPROFILE_BENCH_BENCH_HOST_H
#define USERPROFILE_BENCH_BENCH_HOST_H

#include <string>
#include <vector>

#include "bench/discarding_source/discarding_source.h"
#include "cf/cf_handles.hpp"
#include "plugins/scripted/scripted_source.h"
#include "userprofile/userprofile.h"

namespace bench {

std::string module_file(const std::string& base);  // bin/<base>.so beside this program

// A new component, one reference held; null (with the reason on stderr) when it cannot be made.
cf::com_ptr<VizAru::IUserProfileComponent> create_component();

// The data source that the next Initialize creates.
scripted::Control& scripted_control();
discarding::Control& discarding_control();
void use_scripted_source();
void use_discarding_source();
void use_sqlite_source(const std::string& database);
void use_postgres_source(const std::string& connection);
bool sqlite_source_built();

// A file in a folder of this run's own, made on first use; remove_scratch() takes the folder
// away with everything in it.
std::string scratch_file(const std::string& name);
void remove_scratch();
// Removes a database file with the journal files SQLite may have left beside it.
void remove_database(const std::string& path);

// A framework string holding `text`.
cf::unique_string framework_string(const std::u16string& text);

// A variant holding one string, or a one-dimensional array of strings; cleared with the holder.
void put_string(cf::unique_variant& value, const std::u16string& text);
void put_strings(cf::unique_variant& value, const std::vector<std::u16string>& texts);

}  // namespace bench

#endif  // USERPROFILE_BENCH_BENCH_HOST_H

// A data-source module called directly through its exported entry points and interface, as the
// foundation library and the component call it: the checks every plug-in passes alike.
#ifndef USERPROFILE_COMMON_TESTS_SOURCE_CONTRACT_H
#define USERPROFILE_COMMON_TESTS_SOURCE_CONTRACT_H

#include <string>

#include "cf/cf_foundation.h"
#include "userprofile/userprofile.h"

namespace source_test {

struct SourceModule {
    CfInitModuleFn init = nullptr;
    CfCreateInstanceModuleFn create = nullptr;
    CfExitModuleFn exit = nullptr;
};

// The entry points of the module built as `name` (e.g. "userprofile_sqlite"), loaded once and
// kept for the rest of the run.
SourceModule load_source_module(const std::string& name);

uint32_t references_of(ICfUnknown* object);

// CfCreateInstanceModule answers the right refusal, and no object, for a missing result
// variable, class or interface, for `other_class` and for an interface the source lacks.
void check_create_instance_refusals(const SourceModule& module, const CfGuid& served, const CfGuid& other_class,
                                    CFSTR creation);
// QueryInterface hands out exactly the root and data-source interfaces, one reference each; Start
// and Stop answer success.
void check_two_interfaces(IUserProfileDatasource* source);

// QueryInterface hands out the sync extension with one reference, and from it the data-source
// interface of the same object again.
void check_sync_interface(IUserProfileDatasource* source);

// The row interface of the same object, for a source whose store is empty: Save of a tree of
// every shape, then LoadRows hands over exactly what Load answers, stops at a sink's first
// refusal and answers it, refuses a missing sink, and answers RESULT_NO_DATA for a context never
// stored; the source loads whole again after each refusal. Both before and after the source was
// asked for the change-set interface, which tells it whether to keep what it loaded.
void check_row_interface(IUserProfileDatasource* source);

// The by-user interface of the same object, for a source whose store is empty: only for a host
// that asked for the change-set interface; with no names it opens the context, with names it
// hands over each stored user whose name is the folded one asked, once, and no other; a
// refusal stops it; bad input and a context never stored are answered.
void check_user_interface(IUserProfileDatasource* source);

// The names interface of the same object, for a source whose store is empty, on an instance
// that never asked for change sets: every stored user's name once as stored and nothing of its
// profile, with the revision; a refusal stops it; bad input and a context never stored are
// answered; the instance still counts changes from where it loaded.
void check_user_names_interface(IUserProfileDatasource* source);

}  // namespace source_test

#endif  // USERPROFILE_COMMON_TESTS_SOURCE_CONTRACT_H

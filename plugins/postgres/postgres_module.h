// What the module holds while it is loaded: the folding locale under which context names are
// matched, and the trace engine.
#ifndef USERPROFILE_POSTGRES_MODULE_H
#define USERPROFILE_POSTGRES_MODULE_H

#include "plugins/common/profile_tree.h"

namespace postgres_source {

using namespace profile_source;

// The name lower-cased unit by unit under the user-default locale, exactly as the component
// folds it, so that "Plant1" and "PLANT1" reach one stored context.
Text folded_name(const Text& name);

}  // namespace postgres_source

#endif  // USERPROFILE_POSTGRES_MODULE_H

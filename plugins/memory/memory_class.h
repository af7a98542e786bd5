// The class of the tests' in-memory data source, userprofile_memory.
#ifndef USERPROFILE_MEMORY_CLASS_H
#define USERPROFILE_MEMORY_CLASS_H

#include "cf/cf_guid.h"

/* {0BC9F316-CB79-40D5-B8D4-58977EF8EF91}: creation string ignored */
CF_DEFINE_GUID(CLSID_UserProfileMemorySource, 0x0BC9F316, 0xCB79, 0x40D5, 0xB8, 0xD4, 0x58, 0x97, 0x7E, 0xF8, 0xEF, 0x91)
#define USERPROFILE_MEMORY_CLSID_TEXT "{0BC9F316-CB79-40D5-B8D4-58977EF8EF91}"

#endif /* USERPROFILE_MEMORY_CLASS_H */

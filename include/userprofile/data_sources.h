// Class identifiers of the project's data-source plug-ins, for hosts that choose one.
#ifndef USERPROFILE_DATA_SOURCES_H
#define USERPROFILE_DATA_SOURCES_H

#include "cf/cf_guid.h"

/* {7D2E5A19-3C84-4B6F-A1D0-5E9F2C7B8A34}: userprofile_sqlite, creation string = database file */
CF_DEFINE_GUID(CLSID_UserProfileSqliteSource, 0x7D2E5A19, 0x3C84, 0x4B6F, 0xA1, 0xD0, 0x5E, 0x9F, 0x2C, 0x7B, 0x8A, 0x34)
#define USERPROFILE_SQLITE_CLSID_TEXT "{7D2E5A19-3C84-4B6F-A1D0-5E9F2C7B8A34}"

/* {4B9C1E6D-8F27-4A35-B0E4-61D7C3A95F28}: userprofile_postgres, creation string = libpq URI */
CF_DEFINE_GUID(CLSID_UserProfilePostgresSource, 0x4B9C1E6D, 0x8F27, 0x4A35, 0xB0, 0xE4, 0x61, 0xD7, 0xC3, 0xA9, 0x5F, 0x28)
#define USERPROFILE_POSTGRES_CLSID_TEXT "{4B9C1E6D-8F27-4A35-B0E4-61D7C3A95F28}"

#endif /* USERPROFILE_DATA_SOURCES_H */

// The one table of data sources that upctl's --source and --db read: which argument selects
// which row, with which creation string.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "userprofile/data_source_table.hpp"

namespace {

TEST(DataSourceTable, EachSchemeSelectsItsRowAndCreationString)
{
    struct Case {
        const char* argument;
        const char* module;    // null: no row takes it
        const char* creation;
    };
    // The prefix sqlite: is taken off once, so "sqlite:sqlite:x" leaves "sqlite:x", while a
    // postgres address is passed on whole, scheme included. A string of the form name=value also
    // selects postgres, but "=x" has no name, "host" has no '=', and "/tmp/a=b" has a path before
    // it. Schemes are matched by letter case, and a bare "sqlite:" selects nothing.
    const Case cases[] = {
        {"sqlite:/tmp/p.db", "userprofile_sqlite", "/tmp/p.db"},
        {"sqlite:sqlite:x", "userprofile_sqlite", "sqlite:x"},
        {"postgresql://u@h/db", "userprofile_postgres", "postgresql://u@h/db"},
        {"postgres://h", "userprofile_postgres", "postgres://h"},
        {"postgresql://", "userprofile_postgres", "postgresql://"},
        {"host=a,b port=5432,5433 target_session_attrs=read-write", "userprofile_postgres",
         "host=a,b port=5432,5433 target_session_attrs=read-write"},
        {"service=plant", "userprofile_postgres", "service=plant"},
        {"  dbname = x", "userprofile_postgres", "  dbname = x"},
        {"=x", nullptr, nullptr},
        {"host", nullptr, nullptr},
        {"/tmp/a=b", nullptr, nullptr},
        {"sqlite:a=b", "userprofile_sqlite", "a=b"},
        {"sqlite:", nullptr, nullptr},
        {"SQLITE:x", nullptr, nullptr},
        {"/tmp/p.db", nullptr, nullptr},
        {"mysql://h", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto chosen = VizAru::chosen_source(c.argument);
        // A row without a module expects no choice at all, so there is nothing to dereference
        // below.
        if (c.module == nullptr) {
            EXPECT_FALSE(chosen);
            continue;
        }
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->row->module, c.module);
        EXPECT_EQ(chosen->creation, c.creation);
    }
}

TEST(DataSourceTable, RowsNameTheirModulesClassesAndTheDefaultSource)
{
    EXPECT_EQ(VizAru::default_source().module, "userprofile_sqlite");
    EXPECT_EQ(VizAru::default_source().class_id, USERPROFILE_SQLITE_CLSID_TEXT);
    for (const VizAru::DataSourceRow& row : VizAru::kDataSources) {
        SCOPED_TRACE(std::string(row.module));
        // A class id in text form has 36 characters of digits and hyphens plus two braces, which
        // makes 38.
        EXPECT_EQ(row.class_id.size(), 38u);
        // The first scheme of each row must have a prefix.
        EXPECT_FALSE(row.schemes[0].prefix.empty());
        EXPECT_FALSE(row.form.empty());
    }
}

}  // namespace

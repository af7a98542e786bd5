#include "plugins/postgres/source_admin.h"

#include "plugins/postgres/connection.h"
#include "plugins/postgres/schema.h"

namespace postgres_source {

std::vector<profile_source::Text> stored_contexts(const ConnectionString& target)
{
    Connection connection(target);
    bring_schema_up_to_date(connection);
    Transaction read(connection, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    check_schema_version(connection);
    // A context whose users were all removed keeps its row; it holds nothing to list.
    const Rows rows = connection.run(
        "SELECT name FROM userprofile.contexts c WHERE EXISTS "
        "(SELECT 1 FROM userprofile.users u WHERE u.context_id = c.id)");
    std::vector<profile_source::Text> names;
    for (int row = 0; row < rows.count(); ++row) names.push_back(rows.text(row, 0));
    read.commit();
    return names;
}

void compact_tables(const ConnectionString& target)
{
    Connection connection(target);
    bring_schema_up_to_date(connection);
    // VACUUM skips, with a warning only, each table the role may not vacuum: a station's role
    // would compact nothing and hear success. Only the tables' or the database's owner (or a
    // superuser) may.
    const Rows foreign = connection.run(
        "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = 'userprofile' AND c.relname IN ('key_values', 'user_keys', 'users', 'contexts') "
        "AND NOT pg_catalog.pg_has_role(current_user, c.relowner, 'USAGE') AND NOT pg_catalog.pg_has_role("
        "current_user, (SELECT datdba FROM pg_catalog.pg_database WHERE datname = current_database()), 'USAGE')");
    if (foreign.integer(0, 0) != 0)
        throw ServerError("compact needs the role that owns the profile tables (the administrator's): this role "
                          "may not vacuum them",
                          "42501", false);
    // One statement at a time: VACUUM runs outside any transaction. FULL writes each table
    // anew, which gives its free space back; stations wait for it meanwhile.
    for (const char* vacuum : {"VACUUM FULL userprofile.key_values", "VACUUM FULL userprofile.user_keys",
                               "VACUUM FULL userprofile.users", "VACUUM FULL userprofile.contexts"})
        connection.execute_script(vacuum);
}

}  // namespace postgres_source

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
    // One statement at a time: VACUUM runs outside any transaction. FULL writes each table
    // anew, which gives its free space back; stations wait for it meanwhile.
    for (const char* vacuum : {"VACUUM FULL userprofile.key_values", "VACUUM FULL userprofile.user_keys",
                               "VACUUM FULL userprofile.users", "VACUUM FULL userprofile.contexts"})
        connection.execute_script(vacuum);
}

}  // namespace postgres_source

#include "plugins/sqlite/source_admin.h"

#include "plugins/sqlite/database.h"
#include "plugins/sqlite/schema.h"

namespace sqlite_source {

std::vector<profile_source::Text> stored_contexts(const std::string& file, const Bounds& bounds)
{
    Database database(file, bounds);
    Transaction read(database, Transaction::Kind::read);
    check_schema_version(database);
    // A context whose users were all removed keeps its row; it holds nothing to list.
    Statement statement(database,
                        "SELECT name FROM contexts c WHERE EXISTS (SELECT 1 FROM users u WHERE u.context_id = c.id)");
    Query query(statement);
    std::vector<profile_source::Text> names;
    while (query.next()) names.push_back(query.text(0));
    read.commit();
    return names;
}

void compact_file(const std::string& file, const Bounds& bounds)
{
    Database database(file, bounds);
    check_schema_version(database);
    // VACUUM writes the database anew without its free pages, under the write lock, outside
    // any transaction of this connection; a reader or writer of another host makes it busy.
    database.execute("VACUUM");
}

}  // namespace sqlite_source

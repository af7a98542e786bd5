#include "plugins/sqlite/database.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

#include "platform/platform.h"
#include "plugins/sqlite/schema.h"

namespace sqlite_source {
namespace {

static_assert(std::endian::native == std::endian::little,
              "texts are stored as little-endian 16-bit units, exactly as they lie in memory");

const auto kBoundForTheUse = static_cast<sqlite3_destructor_type>(nullptr);  // SQLite's "static"

// Whether anything, a dangling link included, has the name `file`. A name that cannot even be
// looked at counts as there: the check that follows says why it cannot be used.
bool exists(const std::string& file)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(std::filesystem::path(std::u8string(file.begin(), file.end())), error);
    return status.type() != std::filesystem::file_type::not_found;
}

// This SQLite is built to read URI file names everywhere, so a name beginning with "file:"
// would be taken as a URI; "./" keeps it the plain relative file name it is.
std::string plain_file_name(const std::string& file)
{
    return file.rfind("file:", 0) == 0 ? "./" + file : file;
}

// A file cut off inside its last page reads as though that page ended in zeros: SQLite answers
// from it without a word, and a context would load with rows silently missing. A sound file
// with the rollback journal holds whole pages only; the shared lock of the read keeps another
// host's writer from growing the file while it is measured.
void refuse_partial_page(Database& database, const std::string& file)
{
    Transaction reading(database, Transaction::Kind::read);
    Statement count(database, "PRAGMA page_count"), page(database, "PRAGMA page_size");
    Query counted(count), sized(page);
    const std::int64_t pages = counted.next() ? counted.integer(0) : 0;
    const std::int64_t page_size = sized.next() ? sized.integer(0) : 0;
    std::error_code error;
    const auto bytes = std::filesystem::file_size(std::filesystem::path(std::u8string(file.begin(), file.end())), error);
    if (!error && page_size > 0 && (bytes % static_cast<std::uintmax_t>(page_size) != 0 ||
                                    bytes < static_cast<std::uintmax_t>(pages) * static_cast<std::uintmax_t>(page_size)))
        throw DatabaseError("the file ends inside a page: it was cut off or is damaged");
    reading.commit();
}

}  // namespace

Database::Database(const std::string& file, const Bounds& bounds)
    : file_(file), statement_bound_(std::max(bounds.statement_milliseconds, 1))
{
    // A file that is there must be the user's own: a link planted in a shared folder would make
    // or overwrite a database in the folder it points to, another user's file would take in
    // this user's profiles. A journal planted beside it would be rolled back into it on open.
    if (!exists(file)) {
        if (!bounds.create_missing)
            throw DatabaseError("the file does not exist (a host that only reads makes no database)");
        const cf::platform::Outcome<bool> created = cf::platform::create_owner_only(file);
        if (!created) throw DatabaseError("cannot create the file: " + created.reason.str());
    }
    for (const char* beside : {"", "-journal", "-wal"}) {
        const std::string checked_file = file + beside;
        if (*beside != '\0' && !exists(checked_file)) continue;
        const cf::platform::Outcome<bool> checked = cf::platform::check_owner_only(checked_file);
        if (!checked) throw DatabaseError("cannot use the file: " + checked.reason.str());
    }
    // Without SQLITE_OPEN_CREATE: SQLite never makes the file itself, with permissions of its
    // choice. SQLITE_OPEN_NOFOLLOW: a link put in place after the check is not opened.
    sqlite3* opened = nullptr;
    const int code = sqlite3_open_v2(plain_file_name(file).c_str(), &opened,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    connection_.reset(opened);
    if (code != SQLITE_OK) {
        if (!connection_) throw DatabaseError(sqlite3_errstr(code));
        fail("opening");
    }
    identity_ = cf::platform::file_identity(file);
    (void)sqlite3_busy_timeout(get(), bounds.busy_milliseconds);
    // Looked at every few thousand virtual-machine steps: often enough to end a runaway
    // statement soon after its bound, rarely enough to cost nothing measurable.
    sqlite3_progress_handler(get(), 4000, &Database::past_deadline, this);

    // The rollback journal, not write-ahead logging: several hosts share the file, and the log of
    // this SQLite generation can be corrupted when two connections write or checkpoint at once.
    {
        Statement journal(*this, "PRAGMA journal_mode = DELETE");
        Query mode(journal);
        const char* answer = mode.next() ? reinterpret_cast<const char*>(sqlite3_column_text(journal.get(), 0)) : nullptr;
        if (answer == nullptr || std::strcmp(answer, "delete") != 0)
            throw DatabaseError("the rollback journal cannot be chosen (journal mode stays " +
                                std::string(answer != nullptr ? answer : "unknown") + ")");
    }
    // Foreign keys stay declared but are not enforced on the plug-in's own connection: every
    // write puts parents before children and removes children first, and the checks cost about
    // as much again as the writes of a whole context.
    execute("PRAGMA synchronous = FULL; PRAGMA foreign_keys = OFF");
    bring_schema_up_to_date(*this);
    refuse_partial_page(*this, file);
}

bool Database::replaced() const noexcept
{
    // A name that no file has now is no new file: the connection's own failures tell of it.
    const std::optional<cf::platform::FileIdentity> now = cf::platform::file_identity(file_);
    return identity_ && now && *now != *identity_;
}

void Database::start_statement() noexcept
{
    timed_out_ = false;
    deadline_ = std::chrono::steady_clock::now() + statement_bound_;
}

int Database::past_deadline(void* database) noexcept
{
    auto& self = *static_cast<Database*>(database);
    if (std::chrono::steady_clock::now() < self.deadline_) return 0;
    self.timed_out_ = true;
    return 1;  // SQLite ends the statement with SQLITE_INTERRUPT and rolls back its effects
}

void Database::execute(const char* sql)
{
    start_statement();
    if (sqlite3_exec(get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(nullptr);
}

void Database::fail(const char* doing) const
{
    if (sqlite3_errcode(get()) == SQLITE_NOMEM) throw std::bad_alloc();
    if (sqlite3_errcode(get()) == SQLITE_INTERRUPT && timed_out_)
        throw DatabaseError("timed out: a statement ran longer than " + std::to_string(statement_bound_.count()) +
                            " ms (CF_USERPROFILE_SQLITE_STATEMENT_MS)");
    const char* message = sqlite3_errmsg(get());
    std::string text = doing != nullptr ? std::string(doing) + ": " : std::string();
    text += message != nullptr ? message : "unknown SQLite failure";
    throw DatabaseError(text);
}

Statement::Statement(Database& database, const char* sql) : database_(&database)
{
    sqlite3_stmt* prepared = nullptr;
    const int code = sqlite3_prepare_v3(database.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    statement_.reset(prepared);
    if (code != SQLITE_OK) database.fail("preparing a statement");
}

Query::~Query()
{
    (void)sqlite3_reset(statement_.get());
    (void)sqlite3_clear_bindings(statement_.get());
}

Query& Query::bind(int index, std::u16string_view text)
{
    constexpr std::size_t kMaxUnits = static_cast<std::size_t>(std::numeric_limits<int>::max()) / sizeof(char16_t);
    if (text.size() > kMaxUnits) throw DatabaseError("a text is too long for the database");
    // A zero-length BLOB, not NULL, for the empty text.
    const int code = text.empty() ? sqlite3_bind_zeroblob(statement_.get(), index, 0)
                                  : sqlite3_bind_blob(statement_.get(), index, text.data(),
                                                      static_cast<int>(text.size() * sizeof(char16_t)), kBoundForTheUse);
    if (code != SQLITE_OK) statement_.database().fail("binding a parameter");
    return *this;
}

Query& Query::bind(int index, std::int64_t number)
{
    if (sqlite3_bind_int64(statement_.get(), index, number) != SQLITE_OK) statement_.database().fail("binding a parameter");
    return *this;
}

bool Query::next()
{
    if (sqlite3_stmt_busy(statement_.get()) == 0) statement_.database().start_statement();
    const int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    statement_.database().fail(nullptr);
}

void Query::run()
{
    while (next()) {
    }
}

Text Query::text(int column) const
{
    const void* data = sqlite3_column_blob(statement_.get(), column);
    const int bytes = sqlite3_column_bytes(statement_.get(), column);
    if (bytes > 0 && data == nullptr) throw std::bad_alloc();
    if (bytes % static_cast<int>(sizeof(char16_t)) != 0) throw DatabaseError("a stored text has an odd number of bytes");
    Text out(static_cast<std::size_t>(bytes) / sizeof(char16_t), u'\0');
    if (bytes > 0) std::memcpy(out.data(), data, static_cast<std::size_t>(bytes));
    return out;
}

std::string_view Query::bytes(int column) const
{
    const void* data = sqlite3_column_blob(statement_.get(), column);
    const int bytes = sqlite3_column_bytes(statement_.get(), column);
    if (bytes > 0 && data == nullptr) throw std::bad_alloc();
    return bytes > 0 ? std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(bytes)) : std::string_view();
}

bool Query::holds(int column, const Text& text) const
{
    const void* data = sqlite3_column_blob(statement_.get(), column);
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(statement_.get(), column));
    if (bytes != text.size() * sizeof(char16_t)) return false;
    return bytes == 0 || (data != nullptr && std::memcmp(data, text.data(), bytes) == 0);
}

std::int64_t Query::integer(int column) const
{
    return sqlite3_column_int64(statement_.get(), column);
}

Transaction::Transaction(Database& database, Kind kind) : database_(database)
{
    // A writer takes the write lock at once, so that it never finds itself unable to upgrade a
    // read lock that another writer is waiting on.
    database_.execute(kind == Kind::write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction()
{
    if (open_ && sqlite3_get_autocommit(database_.get()) == 0) {
        database_.start_statement();  // a statement that ran out of time leaves its bound spent
        (void)sqlite3_exec(database_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit()
{
    database_.execute("COMMIT");
    open_ = false;
}

}  // namespace sqlite_source

// The data sources a host offers by name, one row each: which argument (a URI scheme, or a file
// for the default source) selects which plug-in module and class, and what its creation string
// is. A host points the registration key at the row's module with a registry value
// "<folder>/<module>|<class id>|<creation string>" (see the foundation library).
#ifndef USERPROFILE_DATA_SOURCE_TABLE_HPP
#define USERPROFILE_DATA_SOURCE_TABLE_HPP

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "userprofile/data_sources.h"

namespace VizAru {

// The key under which hosts create their data source, and the environment variable that the
// foundation library reads for it before the registry file.
inline constexpr std::string_view kDataSourceKey = "UserProfileSource";
inline constexpr std::string_view kDataSourceVariable = "CF_PLUGIN_USERPROFILESOURCE";

struct DataSourceScheme {
    std::string_view prefix;  // what the argument begins with; empty: no further scheme
    // The creation string is what follows the prefix, which must then not be empty; otherwise
    // the whole argument (a URI that the plug-in reads as it is).
    bool creation_follows = false;
    // With no prefix: the argument is keyword=value pairs (it begins with a keyword of letters,
    // digits and underscores, then '='), which the plug-in reads as it is.
    bool keywords = false;
};

struct DataSourceRow {
    std::string_view module;    // the plug-in's file name without its suffix, beside the host
    std::string_view class_id;  // in braces, as a registry value names it
    std::array<DataSourceScheme, 3> schemes;
    std::string_view form;  // how a refusal names the argument: "takes <form> or <form>"
    std::string_view help;  // how the help names it
    bool takes_file = false;  // the default source: a file name alone (--db FILE) is its creation string
};

inline constexpr DataSourceRow kDataSources[] = {
    {"userprofile_sqlite", USERPROFILE_SQLITE_CLSID_TEXT, {{{"sqlite:", true}}}, "sqlite:FILE",
     "sqlite:FILE (as --db FILE)", true},
    {"userprofile_postgres", USERPROFILE_POSTGRES_CLSID_TEXT,
     {{{"postgresql://", false}, {"postgres://", false}, {"", false, true}}},
     "a postgresql:// URI or keyword=value pairs",
     "a postgresql:// URI or keyword=value pairs (host=... dbname=..., service=...) of a server shared by several "
     "stations",
     false},
};

// Whether `argument` is keyword=value pairs: blanks, a keyword, blanks, '='.
constexpr bool keyword_form(std::string_view argument) noexcept
{
    std::size_t at = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    const auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (at < argument.size() && blank(argument[at])) ++at;
    const std::size_t start = at;
    while (at < argument.size() && word(argument[at])) ++at;
    if (at == start) return false;
    while (at < argument.size() && blank(argument[at])) ++at;
    return at < argument.size() && argument[at] == '=';
}

struct ChosenSource {
    const DataSourceRow* row = nullptr;
    std::string_view creation;
};

// The row whose scheme `argument` begins with, first match in table order, and its creation
// string; nothing when no row takes the argument.
constexpr std::optional<ChosenSource> chosen_source(std::string_view argument) noexcept
{
    for (const DataSourceRow& row : kDataSources)
        for (const DataSourceScheme& scheme : row.schemes) {
            if (scheme.keywords && keyword_form(argument)) return ChosenSource{&row, argument};
            if (scheme.prefix.empty() || argument.substr(0, scheme.prefix.size()) != scheme.prefix) continue;
            if (!scheme.creation_follows) return ChosenSource{&row, argument};
            if (argument.size() > scheme.prefix.size()) return ChosenSource{&row, argument.substr(scheme.prefix.size())};
        }
    return std::nullopt;
}

// The row that a file name alone selects.
constexpr const DataSourceRow& default_source() noexcept
{
    for (const DataSourceRow& row : kDataSources)
        if (row.takes_file) return row;
    return kDataSources[0];
}

}  // namespace VizAru

#endif  // USERPROFILE_DATA_SOURCE_TABLE_HPP

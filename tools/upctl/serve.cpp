/*
 * Runs the web server behind the serve command: a browser page and a JSON API that read, change,
 * import and export the profiles of contexts. run_serve() checks the command line and hands over
 * to Server::run(), which opens the chosen context, binds the port, prints an address with a token
 * and then blocks until a stop. A request first passes check(), which trades the printed token for
 * a session cookie or tests that cookie, and then reaches a handler set up in routes(). Handlers
 * run at once on pool threads, so the sessions and the opened contexts have a lock each, and the
 * port is settled before listening begins.
 */
#include "tools/upctl/serve.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "platform/platform.h"
#include "tools/upctl/context_source.h"
#include "tools/upctl/import_file.h"
#include "tools/upctl/outcome.h"
#include "tools/upctl/output.h"
#include "tools/upctl/serve_context.h"
#include "tools/upctl/serve_page.h"
#include "tools/upctl/source_admin.h"
#include "tools/upctl/text.h"

namespace upctl {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCookie = "upctl_session";
constexpr std::size_t kMostSessions = 256;
// Counts the context opened at the start too. Contexts stay open for the whole run, so this bounds
// what requests with ever new names can make the server hold.
constexpr std::size_t kMostContexts = 64;
// An open event stream occupies a pool thread for as long as it lasts. run() sizes the pool from
// this number, so the two must grow together.
constexpr std::size_t kMostStreams = 16;
constexpr std::size_t kMostUpload = std::size_t{64} << 20;
constexpr std::size_t kMostPage = 500;

// What parse_listen() and run_serve() make of the command line. Server keeps its own copy, in
// which run() replaces a port of 0 by the one the system picked.
struct Listen {
    std::string address;  // as the socket is bound
    int port = 0;
    bool loopback = false;
    std::vector<std::string> names;  // --host-name: lower-cased, without a final dot
};

// A DNS name as --host-name takes it: labels of letters, digits and hyphens. Lower-cased and
// without the final dot into `out`; false for anything else (a port, a wildcard, a blank).
bool dns_name(const std::string& text, std::string& out)
{
    // Work goes on in a copy, so `out` is untouched when the text is refused. "Box.Example." loses
    // its dot and comes out as "box.example"; "a..b" and "box:80" fail.
    std::string name = text;
    if (!name.empty() && name.back() == '.') name.pop_back();
    // 253 is the longest a DNS name can be in text form, counted here after the final dot has
    // gone.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.find("..") != std::string::npos) return false;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
    }
    out = std::move(name);
    return true;
}

// ADDR:PORT, ADDR an IPv4 address, [IPv6] or localhost.
bool parse_listen(const std::string& text, Listen& out, std::string& error)
{
    // The last colon is the one that counts, since an IPv6 address has colons of its own:
    // "[::1]:8470" splits into "[::1]" and "8470".
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        error = "--listen takes ADDR:PORT, for instance 127.0.0.1:8470";
        return false;
    }
    std::string address = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    // The length and digit tests come first because std::stoi throws on text it cannot read or
    // hold. Five digits can still be too much, as in 65536, hence the comparison.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
        error = "--listen: the port must be a number from 0 to 65535";
        return false;
    }
    // The brackets belong to the written form and not to the address that is bound; run() puts
    // them back when it prints the URL.
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    if (address == "localhost") address = "127.0.0.1";
    // Only the form of the address is judged here. Whether this machine can listen on it shows
    // when run() binds the port.
    const bool v4 = !address.empty() && address.find_first_not_of("0123456789.") == std::string::npos &&
                    std::count(address.begin(), address.end(), '.') == 3;
    const bool v6 = address.find(':') != std::string::npos && address.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos;
    if (!v4 && !v6) {
        error = "--listen: " + echoed(address) + " is not an IP address (or localhost)";
        return false;
    }
    out.address = address;
    out.port = std::stoi(port);
    out.loopback = address.rfind("127.", 0) == 0 || address == "::1";
    return true;
}

// Gives 64 hex digits, eight from each of eight 32-bit words, the lowest four bits first: the word
// 0x1234ABCD becomes "dcba4321". The result is never empty, which check() relies on to tell a
// session from none.
std::string random_token()
{
    std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        const auto word = static_cast<uint32_t>(device());
        for (int shift = 0; shift < 32; shift += 4) token += digits[(word >> shift) & 0xF];
    }
    return token;
}

// Compares without telling by its time how much of a guess was right.
bool same_secret(const std::string& a, const std::string& b)
{
    // Tokens from random_token() have one fixed length, so leaving early on a different length
    // tells nothing about the digits. Two empty strings compare as equal, so a caller must make
    // sure that the expected secret is not empty.
    if (a.size() != b.size()) return false;
    unsigned char differs = 0;
    // Differences are gathered over the whole length instead of stopping at the first one, which
    // would make the time depend on how many leading characters match.
    for (std::size_t i = 0; i < a.size(); ++i) differs |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differs == 0;
}

// Changes ASCII letters alone, whatever the locale, in the same way as dns_name(), so that a Host
// header and a --host-name value can be compared byte for byte.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Walks the header's parts between semicolons: from "a=1; upctl_session=ab" it takes "a=1", then
// "upctl_session=ab", and returns "ab". The first match wins, and a missing cookie gives an empty
// string, which is no session's id.
std::string cookie_value(const httplib::Request& request, const std::string& name)
{
    const std::string header = request.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < header.size()) {
        // Without a further semicolon find() gives npos, which the minimum turns into the end of
        // the header; `at` then moves past the end and the loop stops.
        const auto end = std::min(header.find(';', at), header.size());
        std::string part = header.substr(at, end - at);
        const auto first = part.find_first_not_of(' ');
        part = first == std::string::npos ? std::string() : part.substr(first);
        // The "=" is part of the comparison, so that a cookie whose name merely begins with `name`
        // is not taken for it.
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// Goes through exit_status(), so the web replies sort failures in the same way as the command's
// exit status does. run() makes the reverse step when the first context cannot be opened.
int http_status(CFRESULT result)
{
    switch (exit_status(result)) {
    case kSuccess: return 200;
    case kNotFound: return 404;
    case kUsage: return 400;
    default: return 500;
    }
}

// JSON of `value` in which a lone surrogate of a name or value leaves as its \uXXXX escape, as
// export --json writes it, rather than as the U+FFFD the library would make of it.
void append_exact(std::string& out, const Json& value)
{
    // Only strings and member names need json_string(), so arrays and objects are walked by hand
    // to reach the strings inside them. Members come out in the order they were put in, because
    // Json is the ordered kind.
    switch (value.type()) {
    case Json::value_t::string: out += json_string(value.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first) out += ',';
            first = false;
            append_exact(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) out += ',';
            first = false;
            out += json_string(name);
            out += ':';
            append_exact(out, member);
        }
        out += '}';
        return;
    }
    // Numbers, booleans and null hold no text, so the library's own form is exact for them.
    default: out += value.dump(); return;
    }
}

std::string exact_json(const Json& value)
{
    std::string out;
    append_exact(out, value);
    return out;
}

void reply(httplib::Response& response, int status, const Json& body)
{
    response.status = status;
    response.set_content(exact_json(body), "application/json; charset=utf-8");
}

// The {"error": ...} shape is also read back by run(), which prints the text on stderr when the
// start fails; the two must agree on the member's name.
void refuse(httplib::Response& response, int status, const std::string& why)
{
    reply(response, status, Json{{"error", why}});
}

void reply_answer(httplib::Response& response, const Answer& answer)
{
    if (CF_SUCCEEDED(answer.result)) reply(response, 200, Json{{"ok", true}});
    else refuse(response, http_status(answer.result), answer.failure);
}

// Keys go out as an array of objects and not as one object, unlike in the export, whose form is an
// object from key to values.
Json profile_json(const Profile& profile)
{
    Json keys = Json::array();
    for (const KeyValues& key : profile) keys.push_back(Json{{"key", key.key}, {"values", key.values}});
    return keys;
}

// A name that is safe in a Content-Disposition header, for a file the browser saves.
std::string file_name_for(const std::string& context)
{
    // Works byte by byte: "a b/c" becomes "a_b_c.json". Quotes and line breaks also turn into "_",
    // so a context's name cannot end the quoted file name or the header. A name that is empty or
    // starts with a dot gives "context.json". The cast is needed because isalnum is undefined for
    // negative values.
    std::string name;
    for (const char c : context)
        name += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.') ? c : '_';
    return (name.empty() || name.front() == '.' ? "context" : name) + ".json";
}

// Holds what the requests of one run share. Handlers call its methods from several pool threads,
// so a new member that changes while the server listens needs a lock or must be atomic.
class Server {
public:
    Server(const Invocation& invocation, const Listen& listen) : invocation_(invocation), listen_(listen) {}

    int run();

private:
    std::shared_ptr<ServedContext> context(const httplib::Request& request, httplib::Response& response);
    httplib::Server::HandlerResponse check(const httplib::Request& request, httplib::Response& response);
    bool host_allowed(const std::string& host) const;
    std::string open_session();
    void routes(httplib::Server& server);
    void changes(const httplib::Request& request, httplib::Response& response);
    void imports(const httplib::Request& request, httplib::Response& response);
    void events(const httplib::Request& request, httplib::Response& response);
    std::string scheme() const { return tls() ? "https" : "http"; }
    bool tls() const { return !invocation_.command.tls_cert.empty(); }

    // A reference, so the invocation must outlive the server; run_serve() sees to that by running
    // the server within its own call.
    const Invocation& invocation_;
    Listen listen_;
    // Good for the whole run and not used up: opening the printed address again, in another
    // browser for instance, gives another session.
    const std::string token_ = random_token();
    std::mutex sessions_lock_;
    std::map<std::string, std::string> sessions_;  // cookie -> the token its changes carry
    // The ids in sessions_, oldest first. Both are changed together under sessions_lock_, so that
    // they hold the same ids.
    std::deque<std::string> session_order_;
    std::mutex contexts_lock_;
    // Keyed by the folded name, so that spellings which fold alike share one opened context.
    // Shared pointers let a handler or an event stream go on using a context without holding the
    // lock.
    std::map<std::u16string, std::shared_ptr<ServedContext>> contexts_;
    std::atomic<std::size_t> streams_{0};
    std::atomic<bool> stopping_{false};
};

// A page served under a name that an attacker's DNS points at this address (rebinding) names
// that name in Host. No DNS answer stands behind an IP address, so IP addresses pass with this
// port, and localhost when listening on loopback; of other names only those the administrator
// named with --host-name pass.
bool Server::host_allowed(const std::string& host) const
{
    const std::string port = ":" + std::to_string(listen_.port);
    const std::string given = lower(host);
    std::string name;
    if (given.size() > port.size() && given.compare(given.size() - port.size(), port.size(), port) == 0)
        name = given.substr(0, given.size() - port.size());
    else if (listen_.port == (tls() ? 443 : 80) && !given.empty() &&
             (given.front() == '[' ? given.back() == ']' : given.find(':') == std::string::npos))
        name = given;  // a browser leaves out the scheme's own port
    else
        return false;
    if (!name.empty() && name.back() == '.') name.pop_back();  // the same name, as absolute
    if (name == "localhost") return listen_.loopback;
    if (std::find(listen_.names.begin(), listen_.names.end(), name) != listen_.names.end()) return true;
    // An IPv6 address has to stand in brackets and contain a colon. Lower-case hex digits are
    // enough to look for, since the host was lower-cased above.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
        return name.find(':') != std::string::npos && name.find_first_not_of("0123456789abcdef:.") == std::string::npos;
    }
    return std::count(name.begin(), name.end(), '.') == 3 && name.find_first_not_of("0123456789.") == std::string::npos;
}

// Makes two unrelated tokens: the id goes into the cookie, the other one is handed out by
// /api/session and has to come back with each change. Knowing one does not give the other.
std::string Server::open_session()
{
    const std::string id = random_token();
    const std::lock_guard<std::mutex> lock(sessions_lock_);
    sessions_.emplace(id, random_token());
    session_order_.push_back(id);
    // The oldest session goes by when it was opened, not by when it was last used. Opening the
    // 257th drops the first, whose browser then gets a 403 until it opens the printed address
    // again.
    while (session_order_.size() > kMostSessions) {
        sessions_.erase(session_order_.front());
        session_order_.pop_front();
    }
    return id;
}

// Every request: the Host header names this server (no rebound name), the session cookie is
// one this server gave out (the printed URL's token buys one), and a change carries the
// session's own token in a header that no other site's page can set.
httplib::Server::HandlerResponse Server::check(const httplib::Request& request, httplib::Response& response)
{
    using Handled = httplib::Server::HandlerResponse;
    // Comes before the token is looked at, so that a request under a foreign name cannot even
    // trade a correct token for a session. Handled means the response is complete; Unhandled lets
    // the request go on to its route.
    if (!host_allowed(request.get_header_value("Host"))) {
        refuse(response, 403, "this server answers only requests addressed to it");
        return Handled::Handled;
    }
    // A token parameter is dealt with here on whatever path it comes, and such a request never
    // reaches a route. No route can therefore have a parameter named "token" of its own.
    if (request.has_param("token")) {
        if (request.method != "GET" || !same_secret(request.get_param_value("token"), token_)) {
            refuse(response, 403, "the token is not this server's");
            return Handled::Handled;
        }
        // HttpOnly keeps the cookie from the page's scripts, which is why they ask /api/session
        // for the token of their changes. SameSite=Strict keeps browsers from sending it with
        // requests that other sites start. Secure is added only under TLS, as a browser would not
        // send such a cookie back over plain HTTP.
        std::string cookie = std::string(kCookie) + "=" + open_session() + "; Path=/; HttpOnly; SameSite=Strict";
        if (tls()) cookie += "; Secure";
        response.set_header("Set-Cookie", cookie);
        response.set_redirect("/", 303);  // the token leaves the address bar and the history
        return Handled::Handled;
    }
    std::string csrf;
    {
        // The session's token is copied out so that the lock is not held during the comparison
        // below. An empty copy means no such session.
        const std::lock_guard<std::mutex> lock(sessions_lock_);
        const auto found = sessions_.find(cookie_value(request, kCookie));
        if (found != sessions_.end()) csrf = found->second;
    }
    if (csrf.empty()) {
        refuse(response, 403, "open the address that upctl serve printed, with its token");
        return Handled::Handled;
    }
    // A GET needs no more than the session, so a route that changes stored data must be a POST to
    // get the tests below.
    if (request.method == "GET") return Handled::Unhandled;
    const std::string origin = request.get_header_value("Origin");
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    const bool same_origin = (origin.empty() || host_allowed(origin.substr(std::min(origin.size(), scheme().size() + 3)))) &&
                             (site.empty() || site == "same-origin");
    if (request.method != "POST" || !same_origin || !same_secret(request.get_header_value("X-Upctl-Token"), csrf)) {
        refuse(response, 403, "a change needs this page's own token");
        return Handled::Handled;
    }
    return Handled::Unhandled;
}

// Finds or opens the context a request names, or the command line's when it names none. On a null
// result the refusal is already in `response`, so a caller just returns. A parameter that is
// present but empty is refused and does not fall back to the chosen context.
std::shared_ptr<ServedContext> Server::context(const httplib::Request& request, httplib::Response& response)
{
    const std::string name = request.has_param("context") ? request.get_param_value("context") : invocation_.context;
    if (name.empty()) {
        refuse(response, 400, failure_line(RESULT_INVALID_ARG, "the context name is empty"));
        return nullptr;
    }
    // Held while the context is opened too, so that two requests for the same new name cannot open
    // it twice. The price is that other requests wait here meanwhile.
    const std::lock_guard<std::mutex> lock(contexts_lock_);
    const std::u16string fold = folded_units(name);
    if (const auto found = contexts_.find(fold); found != contexts_.end()) return found->second;
    // Tested after the lookup, so contexts that are already open go on being served once the limit
    // is reached.
    if (contexts_.size() >= kMostContexts) {
        refuse(response, 503, "this server has opened as many contexts as it keeps");
        return nullptr;
    }
    auto opened = std::make_shared<ServedContext>(name);
    // A context that fails to open is not put in the map, so the next request for it tries again.
    if (const Answer answer = opened->open(); CF_FAILED(answer.result)) {
        refuse(response, http_status(answer.result), answer.failure);
        return nullptr;
    }
    contexts_.emplace(fold, opened);
    return opened;
}

void Server::changes(const httplib::Request& request, httplib::Response& response)
{
    // The page's JSON.stringify writes a lone surrogate as its escape, which is read back as
    // import reads it, so that a change names exactly the units it was shown.
    const nlohmann::json body = parse_exact_json(request.body);
    // A field that is missing or not a string reads as empty. The contains() test must come first,
    // because operator[] on a constant JSON object requires that the member exists.
    const auto text = [&](const char* name) {
        return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : std::string();
    };
    static const std::map<std::string, Verb> verbs = {{"add", Verb::add},
                                                      {"set", Verb::set},
                                                      {"remove", Verb::remove},
                                                      {"remove-key", Verb::remove_key},
                                                      {"remove-user", Verb::remove_user}};
    const auto verb = verbs.find(text("op"));
    const bool edit = text("op") == "edit";
    if (!body.is_object() || (verb == verbs.end() && !edit)) {
        refuse(response, 400, failure_line(RESULT_INVALID_ARG, "a change is {\"op\": add, set, remove, remove-key or remove-user, \"user\", \"key\", \"values\"}, or {\"op\": edit, \"user\", \"key\", \"value\", \"to\"}"));
        return;
    }
    Command command;
    command.user = text("user");
    command.key = text("key");
    if (edit) {
        // text() cannot tell an empty string from a missing one, and for an edit the difference
        // matters: "" may be given, but leaving the field out is an error.
        const auto given = [&](const char* name) { return body.contains(name) && body[name].is_string(); };
        if (!given("value") || !given("to")) {
            refuse(response, 400, failure_line(RESULT_INVALID_ARG, "an edit needs the \"value\" it changes and the text it changes \"to\""));
            return;
        }
        // The body has been checked in full before context() is called, so a malformed change does
        // not open a context. The context's name comes from the request's parameters and not from
        // the body.
        if (const auto served = context(request, response))
            reply_answer(response, served->edit(command.user, command.key, text("value"), text("to")));
        return;
    }
    command.verb = verb->second;
    if (body.contains("values")) {
        if (!body["values"].is_array()) {
            refuse(response, 400, failure_line(RESULT_INVALID_ARG, "\"values\" is a list of texts"));
            return;
        }
        for (const nlohmann::json& value : body["values"]) {
            // One value that is not a string refuses the whole change. Nothing has been applied
            // yet, so there is nothing to take back.
            if (!value.is_string()) {
                refuse(response, 400, failure_line(RESULT_INVALID_ARG, "\"values\" is a list of texts"));
                return;
            }
            command.values.push_back(value.get<std::string>());
        }
    }
    // The verbs remove-key and remove-user work on a key or user as a whole, so for them the list
    // may be missing or empty.
    const bool valued = command.verb == Verb::add || command.verb == Verb::set || command.verb == Verb::remove;
    if (valued && command.values.empty()) {
        refuse(response, 400, failure_line(RESULT_INVALID_ARG, "the change needs at least one value"));
        return;
    }
    if (const auto served = context(request, response)) reply_answer(response, served->change(command));
}

// Puts the request's body into a temporary file and lets the context import it from there. The
// context is asked for first, so that a refused name leaves nothing on disk.
void Server::imports(const httplib::Request& request, httplib::Response& response)
{
    const auto served = context(request, response);
    if (!served) return;
    // The upload is read as upctl import reads a file: from a file of its own, in a folder
    // that is owner-only from the start and goes with the import.
    std::error_code ignored;
    std::string folder = (std::filesystem::temp_directory_path(ignored) / "upctl-serve-XXXXXX").string();
    // Without a temporary folder the pattern would be a relative path, so the error is tested
    // first and no folder is made in the working directory.
    if (ignored || !cf::platform::make_private_folder(folder)) {
        refuse(response, 500, failure_line(RESULT_FAIL, "no private folder for the upload could be made in the temporary folder"));
        return;
    }
    const std::string path = folder + cf::platform::path_separator + "upload.json";
    {
        cf::platform::Outcome<cf::platform::file_handle> file = cf::platform::open_append_owner_only(path);
        // The file is closed before anything else happens to it: the import opens it by its path,
        // and on some platforms an open file cannot be deleted. After a failed write the folder
        // goes and the import is not tried, so half an upload is not read.
        const bool written = file && cf::platform::append(file.value, request.body.data(), request.body.size());
        if (file) cf::platform::close_file(file.value);
        if (!written) {
            std::filesystem::remove_all(folder, ignored);
            refuse(response, 500, failure_line(RESULT_FAIL, "the upload could not be kept for reading"));
            return;
        }
    }
    // Only the value "1" switches a flag on; a missing parameter or another text, "true" included,
    // leaves it off.
    const bool replace = request.get_param_value("replace") == "1";
    const bool into = request.get_param_value("into") == "1";
    const Answer answer = served->import_file(path, replace, into);
    // Removed before the answer is looked at, so that a failed import cleans up like a successful
    // one.
    std::filesystem::remove_all(folder, ignored);
    reply_answer(response, answer);
}

// Opens a server-sent event stream that tells a page about changes to one context. The handler
// returns at once; the library then calls the provider below again and again, one chunk a call,
// until it returns false or the client has gone.
void Server::events(const httplib::Request& request, httplib::Response& response)
{
    const auto served = context(request, response);
    if (!served) return;
    // Counts first and tests afterwards, in one atomic step, so that two requests cannot both take
    // the last place. The 17th stream sees 17, gives its place back and is refused.
    if (++streams_ > kMostStreams) {
        --streams_;
        refuse(response, 503, "too many pages are open on this server");
        return;
    }
    // News is counted from the version at this moment, so a stream reports what changes after it
    // was opened and not what is there already. Both values are on the heap because the provider
    // runs after this function has returned and its copies must share them.
    auto seen = std::make_shared<uint64_t>(served->version());
    auto first = std::make_shared<bool>(true);
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, served, seen, first](std::size_t, httplib::DataSink& sink) {
            if (stopping_) return false;
            std::string chunk;
            if (*first) {
                // Sent at once, without waiting for news: "retry" asks the browser to reconnect
                // after 1000 ms, and the named event "hello" says whether the context is live.
                // Later news has no event name and so arrives as an ordinary message.
                chunk = std::string("retry: 1000\nevent: hello\ndata: ") + (served->live() ? "live" : "still") + "\n\n";
                *first = false;
            } else {
                ContextNews news;
                bool stale = false;
                // Waits up to ten seconds for a version later than the one last sent. Storing the
                // new version afterwards keeps the same news from being sent twice.
                if (served->news_after(*seen, std::chrono::seconds(10), news, stale)) {
                    *seen = news.version;
                    const Json told{{"version", news.version}, {"stale", stale}, {"changed", news.changed},
                                    {"removed", news.removed}};
                    chunk = "data: " + exact_json(told) + "\n\n";
                } else {
                    // A line that starts with a colon is a comment, which the browser ignores.
                    // Writing it in quiet times lets the server notice that a client has gone and
                    // free its thread and place.
                    chunk = ": still here\n\n";
                }
            }
            return sink.write(chunk.data(), chunk.size());
        },
        [this](bool) { --streams_; });
}

// Ties paths to handlers. check() runs before all of them, so a handler can take a valid session
// for granted and, in a POST, the session's token as well.
void Server::routes(httplib::Server& server)
{
    const auto page = [](const httplib::Request& request, httplib::Response& response) {
        const PageFile* file = page_file(request.path == "/" ? "/index.html" : request.path);
        if (file == nullptr) {
            refuse(response, 404, "no such page");
            return;
        }
        response.set_content(reinterpret_cast<const char*>(file->bytes), file->size, file->type);
    };
    server.Get("/", page);
    // The pattern must match the whole path: "/app.js" does, "/a/b.js" and "/app2.js" do not. A
    // page file with a digit or hyphen in its name would need a wider pattern.
    server.Get("/[a-z]+\\.(html|js|css)", page);
    server.Get("/api/session", [this](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard<std::mutex> lock(sessions_lock_);
        // check() found this session a moment ago, but a newer one may have pushed it out since,
        // so it can be missing here; the token is then empty.
        const auto found = sessions_.find(cookie_value(request, kCookie));
        reply(response, 200, Json{{"token", found == sessions_.end() ? std::string() : found->second},
                                  {"context", invocation_.context}});
    });
    server.Get("/api/contexts", [this](const httplib::Request&, httplib::Response& response) {
        std::vector<std::string> names;
        std::string reason;
        (void)source_contexts(names, reason);  // a data source without the list still has the chosen one
        // The order decides what is shown: the chosen context first, then the opened ones, then
        // those of the data source. Of names that fold alike the first spelling is kept.
        std::vector<std::string> all = {invocation_.context};
        {
            const std::lock_guard<std::mutex> lock(contexts_lock_);
            for (const auto& [fold, served] : contexts_) all.push_back(served->name());
        }
        for (std::string& name : names) all.push_back(std::move(name));
        std::vector<std::string> unique;
        std::vector<std::u16string> seen;
        for (const std::string& name : all) {
            const std::u16string fold = folded_units(name);
            if (std::find(seen.begin(), seen.end(), fold) != seen.end()) continue;
            seen.push_back(fold);
            unique.push_back(name);
        }
        reply(response, 200, Json{{"contexts", unique}});
    });
    server.Get("/api/users", [this](const httplib::Request& request, httplib::Response& response) {
        const auto served = context(request, response);
        if (!served) return;
        // Reads a parameter as a number and falls back on text that is empty, too long or not all
        // digits, such as "-1" or "5x". Nine digits at most fit an unsigned long on all platforms,
        // so std::stoul cannot throw.
        const auto number = [&](const char* name, std::size_t fallback) {
            const std::string text = request.get_param_value(name);
            if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
            return static_cast<std::size_t>(std::stoul(text));
        };
        const std::size_t offset = number("offset", 0);
        // A request for 1000 users gets at most 500, and one without a limit 50, so a single reply
        // stays bounded.
        const std::size_t limit = std::min(number("limit", 50), kMostPage);
        const UserPage found = served->users(request.get_param_value("q"), offset, limit);
        Json users = Json::array();
        for (const auto& [name, keys] : found.users) users.push_back(Json{{"name", name}, {"keys", keys}});
        reply(response, 200, Json{{"context", served->name()}, {"total", found.total}, {"offset", offset},
                                  {"live", served->live()}, {"users", users}});
    });
    server.Get("/api/user", [this](const httplib::Request& request, httplib::Response& response) {
        const auto served = context(request, response);
        if (!served) return;
        const std::string user = request.get_param_value("user");
        Profile profile;
        if (const Answer answer = served->profile(user, profile); CF_FAILED(answer.result)) {
            refuse(response, http_status(answer.result), answer.failure);
            return;
        }
        // The name goes back in its folded form, whatever spelling the request used.
        reply(response, 200, Json{{"user", folded(user)}, {"keys", profile_json(profile)}});
    });
    server.Get("/api/export", [this](const httplib::Request& request, httplib::Response& response) {
        const auto served = context(request, response);
        if (!served) return;
        ContextProfiles profiles;
        if (const Answer answer = served->export_all(profiles); CF_FAILED(answer.result)) {
            refuse(response, http_status(answer.result), answer.failure);
            return;
        }
        // The form that upctl export --json writes and import reads, written as it goes.
        std::string text = "{\"context\":" + json_string(served->name()) + ",\"users\":{";
        // One user "ann" with the key "k" and the values "a" and "b" gives "ann":{"k":["a","b"]}.
        // The comma goes before each element but the first, so no list ends in one. Failures were
        // answered above, so a saved file is never cut short by one.
        for (std::size_t u = 0; u < profiles.size(); ++u) {
            text += (u == 0 ? "" : ",") + json_string(profiles[u].user) + ":{";
            const Profile& keys = profiles[u].keys;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                text += (k == 0 ? "" : ",") + json_string(keys[k].key) + ":[";
                for (std::size_t v = 0; v < keys[k].values.size(); ++v) text += (v == 0 ? "" : ",") + json_string(keys[k].values[v]);
                text += ']';
            }
            text += '}';
        }
        text += "}}";
        response.set_header("Content-Disposition", "attachment; filename=\"" + file_name_for(served->name()) + "\"");
        response.set_content(text, "application/json; charset=utf-8");
    });
    // The newest commits of the context from the data source's revision records.
    server.Get("/api/commits", [this](const httplib::Request& request, httplib::Response& response) {
        const auto served = context(request, response);
        if (!served) return;
        const std::string text = request.get_param_value("last");
        uint32_t last = 20;
        // At most four digits are taken, so the range is 1 to 9999: "0" is raised to 1, while
        // "12345" or "x" leaves the 20.
        if (!text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos)
            last = static_cast<uint32_t>(std::max(1ul, std::stoul(text)));
        ContextHistory history(served->name());
        std::vector<CommitRecord> records;
        uint64_t revision = 0;
        bool pruned = false;
        std::string reason;
        if (const CFRESULT read = history.read(0, last, records, revision, pruned, reason); CF_FAILED(read)) {
            // Mapped by hand and not through http_status(): a data source that does not offer the
            // history is a 404 to the page, and other failures are a 500.
            refuse(response, read == RESULT_NO_INTERFACE ? 404 : 500, failure_line(read, reason));
            return;
        }
        Json commits = Json::array();
        // Newest first, as a list of recent events reads.
        for (auto record = records.rbegin(); record != records.rend(); ++record)
            commits.push_back(Json{{"revision", record->revision}, {"writer", record->writer},
                                   {"time", commit_time(record->made_at_ms)}, {"whole", record->whole},
                                   {"users", record->users}});
        reply(response, 200, Json{{"context", served->name()}, {"revision", revision}, {"pruned", pruned},
                                  {"commits", commits}});
    });
    server.Get("/api/events", [this](const httplib::Request& request, httplib::Response& response) { events(request, response); });
    server.Post("/api/change", [this](const httplib::Request& request, httplib::Response& response) { changes(request, response); });
    // Works on the store as a whole, so it names no context and does not go through context().
    // Being a POST, it still needs the session's token.
    server.Post("/api/compact", [](const httplib::Request&, httplib::Response& response) {
        reply_answer(response, compact_store());
    });
    server.Post("/api/import", [this](const httplib::Request& request, httplib::Response& response) { imports(request, response); });
}

// Sets the server up, listens until it is stopped, and returns the process's exit status. The
// order matters: the context is opened before the port is bound, the port is known before the
// address is printed, and the address is printed before requests are answered.
int Server::run()
{
    std::unique_ptr<httplib::Server> server;
    if (tls()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        server = std::make_unique<httplib::SSLServer>(invocation_.command.tls_cert.c_str(), invocation_.command.tls_key.c_str());
        if (!server->is_valid())
            return report_failure(RESULT_FAIL, "the certificate or its key could not be used (both PEM files, the key unencrypted)");
#else
        // A certificate was asked for, so the run ends here and does not fall back to plain HTTP.
        return report_failure(RESULT_INVALID_ARG, "this build of upctl has no TLS: listen on 127.0.0.1, or give --insecure-http");
#endif
    } else {
        server = std::make_unique<httplib::Server>();
    }

    // The chosen context is opened first, so that a store that cannot be used stops the start.
    {
        // Calls context() with an empty request, which names no context and so means the chosen
        // one. It stays in the map for later requests. On failure the text is taken back out of
        // the JSON reply and the HTTP status turned into an exit status.
        httplib::Request request;
        httplib::Response response;
        if (!context(request, response)) {
            const nlohmann::json body = parse_exact_json(response.body);
            const bool told = body.is_object() && body.contains("error") && body["error"].is_string();
            std::fputs((readable_text(told ? body["error"].get<std::string>() : "the context could not be opened") + "\n").c_str(), stderr);
            return response.status == 400 ? kUsage : response.status == 404 ? kNotFound : kFailure;
        }
    }

    // Gives 24 threads: 16 can be tied up by event streams, which leaves 8 for other requests even
    // when every stream is taken. The library owns and deletes the pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(kMostStreams + 8); };
    server->set_payload_max_length(kMostUpload);
    // Scripts and styles may come only from this server's own files, so inline ones in a page do
    // not run. A page that needs something new, such as a font, needs a change here as well.
    server->set_default_headers({
        {"Content-Security-Policy", "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                                    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
    });
    server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) { return check(request, response); });
    server->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        refuse(response, 500, failure_line(RESULT_FAIL, "the server could not answer this request"));
    });
    // The library calls this for handlers' own refusals too. Those have a body and are left alone;
    // an empty body means that the library refused by itself, for an unknown path or a body over
    // the limit.
    server->set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) refuse(response, response.status, response.status == 413 ? "the upload is too large" : "refused");
    });
    routes(*server);

    int port = listen_.port;
    // bind_to_any_port() returns the port it got or a negative number, while bind_to_port()
    // returns a bool; both end up as a port that is not positive on failure.
    if (port == 0) port = server->bind_to_any_port(listen_.address);
    else if (!server->bind_to_port(listen_.address, port)) port = -1;
    if (port <= 0) {
        return report_failure(RESULT_FAIL, "cannot listen on " + invocation_.command.listen);
    }
    // host_allowed() compares the Host header with this port, so it has to be stored before the
    // first request. No lock is needed, since no other thread runs yet.
    listen_.port = port;
    const std::string shown = listen_.address.find(':') != std::string::npos ? "[" + listen_.address + "]" : listen_.address;
    write_output("upctl serve: context " + invocation_.context + " at " + scheme() + "://" + shown + ":" +
                 std::to_string(port) + "/?token=" + token_ + "\n");
    std::string reason;
    // Without the printed token nobody could open a session, so a run whose output cannot be
    // written ends here.
    if (!output_written(reason)) return report_failure(RESULT_FAIL, reason);
    std::atomic<bool> ended{false};
    // listen_after_bind() blocks this thread, so a second one watches for the stop, in waits of 50
    // ms, and ends the listening. It uses locals by reference and must be joined before run()
    // returns; a return between here and the join would end the process.
    std::thread stopper([&] {
        while (!ended.load()) {
            if (cf::platform::wait_for_stop(50) != 0) {
                server->stop();
                return;
            }
        }
    });
    const bool listened = server->listen_after_bind();
    // Must come before the join: if the server stopped listening by itself, this flag is what ends
    // the other thread's loop.
    ended = true;
    stopper.join();
    stopping_ = true;
    {
        const std::lock_guard<std::mutex> lock(contexts_lock_);
        for (auto& [fold, served] : contexts_) served->stop();
    }
    // Looked at before `listened`, so that a requested stop is reported as such: 128 plus the
    // signal number, as shells do, which is 130 for an interrupt (2).
    if (const int stop = cf::platform::stop_requested(); stop != 0) return 128 + stop;
    return listened ? kSuccess : report_failure(RESULT_FAIL, "the server stopped listening");
}

}  // namespace

// Checks what the server relies on before anything is opened or bound: an address of the right
// form, host names in the form that host_allowed() compares with, and a deliberate choice of how
// to listen beyond loopback.
int run_serve(const Invocation& invocation)
{
    // An interrupt or termination ends the server's work, then the run: open requests are
    // answered or cut, each context's wait ends, and what the run made is taken away. Before any
    // thread of the server starts, so that all of them leave the stop to the one that waits for it.
    cf::platform::stop_by_request();
    const Command& command = invocation.command;
    Listen listen;
    std::string error;
    if (!parse_listen(command.listen, listen, error)) return report_failure(RESULT_INVALID_ARG, error);
    for (const std::string& given : command.host_names) {
        std::string name;
        if (!dns_name(given, name))
            return report_failure(RESULT_INVALID_ARG, "--host-name: " + echoed(given) +
                                                          " is not a DNS name (letters, digits, hyphens and dots)");
        listen.names.push_back(std::move(name));
    }
    if (!listen.loopback && command.tls_cert.empty() && !command.insecure_http)
        return report_failure(RESULT_INVALID_ARG,
                              "listening on " + echoed(command.listen) +
                                  " reaches beyond this machine: give --tls-cert and --tls-key, or --insecure-http to "
                                  "let anyone on the way read the token and every profile");
    Server server(invocation, listen);
    return server.run();
}

}  // namespace upctl

/*
 * Loads the userprofile module from the program's own folder, drives its component with plain C++
 * strings and vectors, and takes it down again in a fixed order. open() has to succeed first,
 * because the other methods call through component_ without checking it, and initialize() comes
 * next, because it sets the context string that later calls pass. Calls that carry values go
 * through with_values, which builds framework strings and a variant; read and read_all turn the
 * answered variant back. Refreshing, replacing and waiting use further interfaces of the same
 * component, fetched on first use and kept until the destructor.
 */
#include "tools/upctl/host.h"

#include <utility>

#include "framework/cxx/string_array.h"
#include "platform/platform.h"
#include "tools/upctl/text.h"
#include "userprofile/on_touch.h"

namespace upctl {
namespace {


// Names the component keeps no reference to: made for one call, destroyed after it.
struct Names {
    cf::unique_string user;
    cf::unique_string key;
};

// The values as a value variant.
CFRESULT value_variant(const std::vector<std::string>& values, ValueForm form, cf::unique_variant& out)
{
    // The form depends on the count as well as on `form`: {"a"} with natural becomes a plain
    // string, while {"a"} with array, {"a", "b"} or an empty list becomes an array of strings.
    if (values.size() == 1 && form == ValueForm::natural) {
        out->vt = CF_VT_STRING;
        // detach gives the string up to the variant, which then frees it.
        out->v.str = framework_string(values.front()).detach();
        return RESULT_OK;
    }
    return cf::guarded([&] {
        cf::put_string_array(
            cf::string_array(values, [](const std::string& value) { return framework_string(value).detach(); }), out.get());
        return RESULT_OK;
    });
}

}  // namespace

// The order matters: the interface pointers lead into the module's code, so they are released
// before exit_ runs, and exit_ itself lies in the module, so unloading comes last. Leaving this to
// the members' own destructors would skip the exit call.
Host::~Host()
{
    sync_.reset();
    replace_.reset();
    component_.reset();
    context_.reset();
    if (exit_ != nullptr) (void)exit_();
    module_.reset();
}

std::string beside_program(const std::string& base)
{
    // The program file as the system knows it: the name it was started by may be a bare name
    // found through PATH, or a link, and must not make the working folder the module folder.
    const std::string program = cf::platform::executable_path();
    // A backslash is an ordinary file name character where "/" separates paths, so it counts as a
    // separator only on the other systems. For /opt/bin/upctl the last separator is at 8, which
    // leaves "/opt/bin" to put the base name and suffix after.
    const auto separator = program.find_last_of(cf::platform::path_separator == '/' ? "/" : "\\/");
    if (separator == std::string::npos) return {};
    return program.substr(0, separator) + cf::platform::path_separator + base + cf::platform::module_suffix;
}

CFRESULT Host::open(std::string& reason)
{
    const std::string path = beside_program("userprofile");
    if (path.empty()) {
        reason = "the folder of this program cannot be told, so its module cannot be found";
        return RESULT_FAIL;
    }
    cf::platform::Outcome<cf::platform::Module> loaded = cf::platform::Module::load(path);
    if (!loaded) {
        reason = "cannot load " + path + ": " + loaded.reason.str();
        return RESULT_FAIL;
    }
    module_ = std::move(loaded.value);
    const auto [init, create, exit] = module_.entry_points();
    if (init == nullptr || create == nullptr || exit == nullptr) {
        reason = path + " lacks its entry points";
        return RESULT_FAIL;
    }
    if (const CFRESULT initialised = init(); CF_FAILED(initialised)) {
        reason = "CfInitModule of " + path + " failed";
        return initialised;
    }
    // Set only after init succeeded, so the destructor does not call exit for a module that never
    // initialised.
    exit_ = exit;
    const CFRESULT created = create(&CLSID_UserProfile, nullptr, &IID_IUserProfileComponent, nullptr, component_.put_void());
    // A success code without an object counts as failure too and is reported as RESULT_FAIL, so
    // that RESULT_OK guarantees a usable component_.
    if (CF_FAILED(created) || !component_) {
        component_.reset();
        reason = "the component could not be created";
        return CF_FAILED(created) ? created : RESULT_FAIL;
    }
    return RESULT_OK;
}

CFRESULT Host::initialize(const std::string& context, bool on_touch)
{
    // Replaced before the component is asked, so later calls pass the new context even when
    // initialising it failed.
    context_ = framework_string(context);
    void* lazy = nullptr;
    // A component without the on-touch interface falls through to the ordinary Initialize. Once
    // the interface is there, its result is final, and a failure is returned without trying the
    // other way.
    if (on_touch && CF_SUCCEEDED(component_->QueryInterface(&IID_IUserProfileOnTouch, &lazy)) && lazy != nullptr) {
        // attach takes over the reference QueryInterface already added, so it is released once, on
        // return.
        const auto touch = cf::com_ptr<IUserProfileOnTouch>::attach(static_cast<IUserProfileOnTouch*>(lazy));
        return touch->InitializeOnTouch(context_.get());
    }
    return component_->Initialize(context_.get());
}

CFRESULT Host::read(const std::string& user, const std::string& key, std::vector<std::string>& values)
{
    // Cleared up front, so a failed read leaves no values of an earlier one behind.
    values.clear();
    const Names names{framework_string(user), framework_string(key)};
    cf::unique_variant answer;
    CF_RETURN_IF_FAILED(component_->Read(context_.get(), names.user.get(), names.key.get(), answer.get()));
    if (answer.vt() == CF_VT_STRING) {
        values.push_back(utf8_of(answer->v.str));
    } else if (answer.vt() == (CF_VT_STRING | CF_VT_ARRAY)) {
        uint32_t dims = 0;
        const CfSafeArrayBound* bounds = nullptr;
        CF_RETURN_IF_FAILED(CfSafeArrayGetBounds(answer->v.array, &dims, &bounds));
        // The loop below walks a single dimension, so any other shape is refused. An array of no
        // elements still succeeds and leaves `values` empty.
        if (dims != 1 || bounds == nullptr) return RESULT_FAIL;
        const cf::array_access access(answer->v.array);
        const auto* elements = static_cast<const CFSTR*>(access.data());
        for (uint32_t i = 0; elements != nullptr && i < bounds[0].count; ++i) values.push_back(utf8_of(elements[i]));
    } else {
        return RESULT_FAIL;
    }
    return RESULT_OK;
}

CFRESULT Host::with_values(ValueCall call, const std::string& user, const std::string& key,
                           const std::vector<std::string>& values, ValueForm form)
{
    const Names names{framework_string(user), framework_string(key)};
    cf::unique_variant value;
    CF_RETURN_IF_FAILED(value_variant(values, form, value));
    // `call` is a member pointer, so Add, Update and Remove share this one path. The names and the
    // variant stay owned here and are freed after the call returns.
    return (component_.get()->*call)(context_.get(), names.user.get(), names.key.get(), value.get());
}

CFRESULT Host::add(const std::string& user, const std::string& key, const std::vector<std::string>& values,
                   ValueForm form)
{
    return with_values(&VizAru::IUserProfileComponent::Add, user, key, values, form);
}

CFRESULT Host::update(const std::string& user, const std::string& key, const std::vector<std::string>& values,
                      ValueForm form)
{
    return with_values(&VizAru::IUserProfileComponent::Update, user, key, values, form);
}

CFRESULT Host::remove(const std::string& user, const std::string& key, const std::vector<std::string>& values)
{
    // The form is fixed here, unlike in add and update: one value always goes as a string, two or
    // more as an array.
    return with_values(&VizAru::IUserProfileComponent::Remove, user, key, values, ValueForm::natural);
}

CFRESULT Host::remove_key(const std::string& user, const std::string& key)
{
    const Names names{framework_string(user), framework_string(key)};
    return component_->RemoveKey(context_.get(), names.user.get(), names.key.get());
}

CFRESULT Host::remove_user(const std::string& user)
{
    const cf::unique_string name = framework_string(user);
    return component_->RemoveUser(context_.get(), name.get());
}

CFRESULT Host::read_all(const std::string& user, Profile& profile)
{
    const cf::unique_string name = framework_string(user);
    cf::unique_variant answer;
    CF_RETURN_IF_FAILED(component_->ReadAll(context_.get(), name.get(), answer.get()));
    return read_profile(*answer.get(), profile);
}

CFRESULT Host::commit()
{
    return component_->Commit(context_.get());
}

CFRESULT Host::refresh()
{
    // Asked for once and shared with wait_for_change, whichever runs first; a failed query is
    // returned as it is.
    if (!sync_) CF_RETURN_IF_FAILED(component_->QueryInterface(&IID_IUserProfileSync, sync_.put_void()));
    return sync_->Refresh(context_.get());
}

CFRESULT Host::start_replace()
{
    if (!replace_) CF_RETURN_IF_FAILED(component_->QueryInterface(&IID_IUserProfileReplace, replace_.put_void()));
    return replace_->StartReplace(context_.get());
}

CFRESULT Host::wait_for_change(uint32_t timeout_ms)
{
    if (!sync_) CF_RETURN_IF_FAILED(component_->QueryInterface(&IID_IUserProfileSync, sync_.put_void()));
    return sync_->WaitForChange(context_.get(), timeout_ms);
}

}  // namespace upctl

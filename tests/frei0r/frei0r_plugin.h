// The frei0r plug-in as a frei0r host sees it: loaded with dlopen (RTLD_NOW | RTLD_LOCAL), every
// entry point resolved by name, a missing one reported by name and never called.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <frei0r.h>
}

namespace zqtest {

// Binds the ten frei0r entry points to public function pointers that tests call directly or
// through an instance wrapper, which constructs an instance, sets and reads its parameters by
// index and renders with it. The wrapper keeps a reference to the plug-in object and destructs
// through it, so the plug-in object must outlive its instances. Neither class calls init or
// deinit; a test that wants them calls them through the pointers.
class Frei0rPlugin {
public:
    explicit Frei0rPlugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
        Resolve(init, "f0r_init");
        Resolve(deinit, "f0r_deinit");
        Resolve(getPluginInfo, "f0r_get_plugin_info");
        Resolve(getParamInfo, "f0r_get_param_info");
        Resolve(construct, "f0r_construct");
        Resolve(destruct, "f0r_destruct");
        Resolve(setParamValue, "f0r_set_param_value");
        Resolve(getParamValue, "f0r_get_param_value");
        Resolve(update, "f0r_update");
        Resolve(update2, "f0r_update2");
    }
    ~Frei0rPlugin() {
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    Frei0rPlugin(const Frei0rPlugin&) = delete;
    Frei0rPlugin& operator=(const Frei0rPlugin&) = delete;

    void* handle() const { return handle_; }

    // Taking the types from frei0r.h keeps the signatures in step with the header, and decltype
    // does not evaluate its operand, so the test needs no link to these symbols.
    decltype(&::f0r_init) init = nullptr;
    decltype(&::f0r_deinit) deinit = nullptr;
    decltype(&::f0r_get_plugin_info) getPluginInfo = nullptr;
    decltype(&::f0r_get_param_info) getParamInfo = nullptr;
    decltype(&::f0r_construct) construct = nullptr;
    decltype(&::f0r_destruct) destruct = nullptr;
    decltype(&::f0r_set_param_value) setParamValue = nullptr;
    decltype(&::f0r_get_param_value) getParamValue = nullptr;
    decltype(&::f0r_update) update = nullptr;
    decltype(&::f0r_update2) update2 = nullptr;

private:
    template <typename Fn>
    void Resolve(Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(dlsym(handle_, name));
        if (fn == nullptr) {
            // A constructor that throws never reaches the destructor, so the library has to be
            // closed here.
            dlclose(handle_);
            handle_ = nullptr;
            throw std::runtime_error(std::string("the plug-in does not export ") + name);
        }
    }

    void* handle_;
};

// One instance, destroyed with the object.
class Frei0rInstance {
public:
    // A null from construct is kept, not thrown, so a test can look at it through get().
    Frei0rInstance(const Frei0rPlugin& plugin, unsigned width, unsigned height)
        : plugin_(plugin), instance_(plugin.construct(width, height)) {}
    ~Frei0rInstance() {
        if (instance_ != nullptr) plugin_.destruct(instance_);
    }
    Frei0rInstance(const Frei0rInstance&) = delete;
    Frei0rInstance& operator=(const Frei0rInstance&) = delete;

    f0r_instance_t get() const { return instance_; }

    void SetMethod(const char* text) const {
        // frei0r passes a string parameter as the address of a char pointer, hence &value below.
        f0r_param_string value = const_cast<char*>(text);
        plugin_.setParamValue(instance_, &value, 0);
    }
    void SetReverse(double value) const { plugin_.setParamValue(instance_, &value, 1); }
    std::string Method() const {
        // Stays null if the plug-in writes nothing, which then reads as "(null)".
        f0r_param_string value = nullptr;
        plugin_.getParamValue(instance_, &value, 0);
        return value != nullptr ? value : "(null)";
    }
    double Reverse() const {
        // Outside the 0 to 1 of a frei0r bool, so a value left unwritten shows.
        f0r_param_bool value = -1.0;
        plugin_.getParamValue(instance_, &value, 1);
        return value;
    }
    // The matte is a raw pointer so that a test can pass null. The output must already have the
    // frame's size; it is not resized here.
    void Update2(double time, const std::vector<std::uint32_t>& plate, const std::uint32_t* matte,
                 std::vector<std::uint32_t>& output) const {
        plugin_.update2(instance_, time, plate.data(), matte, nullptr, output.data());
    }

private:
    const Frei0rPlugin& plugin_;
    f0r_instance_t instance_;
};

}  // namespace zqtest

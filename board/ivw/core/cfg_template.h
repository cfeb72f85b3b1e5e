/* cfg_template: the engine's settings objects (CFG_IVW, CFG_FEA, CFG_MLP, CFG_RES, ...). Each is a
 * record with one typed field per key of its key table's normal group, one process-wide instance
 * (get_inst) built with the defaults, and init (read the object's ini section), dump (all values as
 * "name:value," text), get_para_value and set_para_value (one value by key name, as text).
 * Derived provides: key_table(), normal_count() (names of the normal group, _normal_count
 * included), section_name(), default_path(), and visit(self, v), which hands v every field in
 * key-table order. No lock: callers serialise (the engine manager's locks). */
#ifndef IVW_CFG_TEMPLATE_H
#define IVW_CFG_TEMPLATE_H

#include <stdio.h>
#include <string.h>

#include <string>

#include "ivw_ini_section.h"
#include "log/logging.h"

namespace ivw_cfg_detail {

/* Renders a value the way dump writes it (bool 0/1, float with six significant digits). */
struct dump_text {
    static std::string of(int v) { return std::to_string(v); }
    static std::string of(bool v) { return v ? "1" : "0"; }
    static std::string of(float v) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%g", static_cast<double>(v));
        return buf;
    }
    static std::string of(const std::string& v) { return v; }
};

/* Renders a value the way get_para_value writes it (bool true/false, float with nine digits). */
struct para_text {
    static std::string of(int v) { return std::to_string(v); }
    static std::string of(bool v) { return v ? "true" : "false"; }
    static std::string of(float v) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(v));
        return buf;
    }
    static std::string of(const std::string& v) { return v; }
};

inline bool from_text(const char* text, int& out) {
    int v;
    if (!spIvw::text_to_int(text, v)) return false;
    out = v;
    return true;
}
inline bool from_text(const char* text, bool& out) {
    bool v;
    if (!spIvw::text_to_bool(text, v)) return false;
    out = v;
    return true;
}
inline bool from_text(const char* text, float& out) {
    float v;
    if (!spIvw::text_to_float(text, v)) return false;
    out = v;
    return true;
}
inline bool from_text(const char* text, std::string& out) {
    out = text;
    return true;
}

struct reader {
    const spIvw::ini_section_t& ini;
    const char* const* names;
    int index;
    void operator()(int& f) { ini.get_int_value(names[index++], f); }
    void operator()(bool& f) { ini.get_bool_value(names[index++], f); }
    void operator()(float& f) { ini.get_float_value(names[index++], f); }
    void operator()(std::string& f) {
        const spIvw::attr_val_t<char>* e = ini.find(names[index++]);
        if (e != nullptr && !e->value.empty()) {
            f = e->value;
            spIvw::trim_str(f, "\"");
        }
    }
};

struct dumper {
    const char* const* names;
    int index;
    std::string out;
    template <typename T>
    void operator()(const T& f) {
        out += names[index++];
        out += ':';
        out += dump_text::of(f);
        out += ',';
    }
};

/* Renders the field at one index. */
struct getter {
    int target;
    int index;
    std::string out;
    template <typename T>
    void operator()(const T& f) {
        if (index++ == target) out = para_text::of(f);
    }
};

/* Sets the field at one index from text. */
struct setter {
    int target;
    int index;
    const char* value;
    bool ok;
    template <typename T>
    void operator()(T& f) {
        if (index++ == target) ok = from_text(value, f);
    }
};

}  // namespace ivw_cfg_detail

template <class Derived>
class cfg_template {
public:
    static Derived& get_inst() {
        static Derived inst;
        return inst;
    }

    /* Reads the object's section from path (the default when null); a missing file keeps every
     * value. Names outside the key table are printed on stdout and ignored. */
    void init(const char* path) {
        const char* file = path != nullptr ? path : Derived::default_path();
        if (!spIvw::detail::path_is_readable(file)) {
            IVW_LOG(INFO) << __FUNCTION__ << " | Couldn't find cfg_file " << file;
            return;
        }
        spIvw::ini_section_t ini;
        ini.open(file, Derived::section_name());
        const char* const* names = Derived::key_table();
        for (const spIvw::attr_val_t<char>& e : ini.entries()) {
            bool known = false;
            for (int i = 0; i < Derived::normal_count() - 1 && !known; ++i) known = e.name == names[i];
            if (!known)
                printf("%s | para not suitable for normal operation, param = %s\n", __FUNCTION__, e.name.c_str());
        }
        ivw_cfg_detail::reader r = {ini, names, 0};
        Derived::visit(self(), r);
    }

    /* "name:value," for every name of the normal group, in table order. */
    std::string dump() const {
        ivw_cfg_detail::dumper d = {Derived::key_table(), 0, std::string()};
        Derived::visit(self(), d);
        return d.out;
    }

    /* Writes one value as NUL-terminated text into buffer; false for a name that is not a
     * settable key or a buffer too small (then buffer is untouched). */
    bool get_para_value(const char* name, char* buffer, unsigned size) const {
        int index = settable_index(name);
        if (index < 0) {
            IVW_LOG(INFO) << __FUNCTION__ << " | para not suitable for normal operation, param = " << name;
            return false;
        }
        ivw_cfg_detail::getter g = {index, 0, std::string()};
        Derived::visit(self(), g);
        if (size < g.out.size() + 1) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | err, param = " << name << ", need buff = " << g.out.size() + 1
                           << " ERROR: ret = " << 0;
            return false;
        }
        if (!g.out.empty()) memcpy(buffer, g.out.c_str(), g.out.size() + 1);
        return true;
    }

    /* Sets one key from text; false for a name that is not a settable key or a value that is not
     * a valid text of the key's type (nothing is stored then). */
    bool set_para_value(const char* name, const char* value) {
        int index = settable_index(name);
        if (index < 0) {
            IVW_LOG(INFO) << __FUNCTION__ << " | para not suitable for normal operation, param = " << name;
            return false;
        }
        if (value == nullptr) return false;
        ivw_cfg_detail::setter s = {index, 0, value, false};
        Derived::visit(self(), s);
        return s.ok;
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    /* Index of name among the keys that can be read and set (the normal group without its first
     * and last names), compared with letter case; -1 when it is none of them. */
    static int settable_index(const char* name) {
        if (name == nullptr) return -1;
        const char* const* names = Derived::key_table();
        for (int i = 1; i < Derived::normal_count() - 1; ++i) {
            if (strcmp(name, names[i]) == 0) return i;
        }
        return -1;
    }
};

#endif

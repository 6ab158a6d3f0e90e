/*
 * Turns a program path into the text of a login autostart entry, and reads such text back into an
 * Exec value and an on/off state. Writing applies two layers of escaping, first for the quoted
 * argument and then for the stored string. Reading removes them in the opposite order, so
 * exec_program() gives back the path that exec_value() accepted. read_entry() leaves Exec as
 * stored, so its result still has to go through exec_program().
 */
#include "dashboard/desktop_entry.hpp"

#include "common/text.hpp"

namespace tollvane::dashboard::detail {
namespace {

// Characters that the Exec rules reserve inside a quoted argument.
bool escaped_in_quotes(char c) {
    return c == '"' || c == '`' || c == '$' || c == '\\';
}

// Undoes the string escapes of a value (\s, \n, \t, \r, \\); other backslashes stay.
std::string unescape_string(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        switch (char n = v[++i]) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                out.push_back('\\');
                out.push_back(n);
        }
    }
    return out;
}

bool is_true(std::string_view v) {
    return v == "true" || v == "1";
}

bool is_false(std::string_view v) {
    return v == "false" || v == "0";
}

}  // namespace

std::optional<std::string> exec_value(std::string_view program) {
    std::string out = "\"";
    for (char c : program) {
        // The cast matters where char is signed: the bytes of a UTF-8 name are negative there and
        // would otherwise count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        // The argument escape comes first, then the string escape doubles every backslash.
        if (escaped_in_quotes(c)) out += "\\\\";
        // A backslash ends up as four: the two just added plus these two. A dollar sign gets two
        // in front, of which the string unescape leaves one for the quotes.
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::optional<std::string> exec_program(std::string_view exec) {
    const std::string v = unescape_string(trim(exec));
    if (v.empty()) return std::nullopt;
    std::string out;
    if (v.front() != '"') {
        for (char c : v.substr(0, v.find_first_of(" \t"))) {
            if (c == '%') return out.empty() ? std::nullopt : std::optional(out);
            out.push_back(c);
        }
        return out;
    }
    // Text after the closing quote is further arguments and is ignored. For a stored "/a\\$b" the
    // string unescape has already left \$, which becomes a plain $ here.
    for (std::size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') return out;
        if (c == '\\' && i + 1 < v.size() && escaped_in_quotes(v[i + 1]))
            c = v[++i];
        else if (c == '%' && i + 1 < v.size() && v[i + 1] == '%')
            ++i;
        out.push_back(c);
    }
    return std::nullopt;  // no closing quote
}

std::string autostart_entry(std::string_view program) {
    const std::string exec = *exec_value(program);
    // TryExec makes the desktop skip the entry quietly once that program is gone (a development
    // build whose folder was removed) instead of failing at every login. It is a plain string.
    std::string try_exec;
    // Only the string escape applies, with no quotes and no doubled percent sign: /opt/50%/t stays
    // as it is here but is "/opt/50%%/t" in Exec.
    for (char c : program) {
        if (c == '\\')
            try_exec += "\\\\";
        else
            try_exec.push_back(c);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tollvane\n"
           "Comment=Spend guard for AI agents\n"
           "Exec=" +
           exec +
           "\n"
           "TryExec=" +
           try_exec +
           "\n"
           "Icon=tollvane\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

EntryFacts read_entry(std::string_view text) {
    EntryFacts facts;
    bool in_main = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group header switches reading off, so an Exec in an action group cannot
            // replace the main one.
            in_main = line == "[Desktop Entry]";
            continue;
        }
        // Splitting at the first equals sign keeps later ones in the value, as in Exec=env A=1
        // tollvane.
        auto eq = line.find('=');
        if (!in_main || eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        // A repeated Exec overwrites the earlier one, while switched_off is only ever set, so one
        // disabling key is enough.
        if (key == "Exec")
            facts.exec = std::string(value);
        else if (key == "Hidden" && is_true(value))
            facts.switched_off = true;
        else if (key == "X-GNOME-Autostart-enabled" && is_false(value))
            facts.switched_off = true;
    }
    return facts;
}

}  // namespace tollvane::dashboard::detail

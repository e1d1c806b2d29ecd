#include "settings/options.h"

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"

namespace po = boost::program_options;

namespace tav {
namespace {

// Switches carry no value. In the option file their presence turns them on,
// whatever the text after "=" says (log_driver=0 switches the log on).
bool IsSwitch(const std::string& name) {
    // The table names a switch with its short form ("help,h").
    auto named = [&name](const char* spelled) {
        const std::string text(spelled);
        return text.substr(0, text.find(',')) == name;
    };
#define TAV_IS_SWITCH(spelled, help) if (named(spelled)) return true;
#define TAV_IS_FLAG(type, global, spelled, help) if (named(spelled)) return true;
    TAV_OPTION_TABLE(TAV_IS_SWITCH, TAV_IS_FLAG, TAV_OPTION_SKIP, TAV_OPTION_SKIP, TAV_OPTION_SKIP,
                     TAV_OPTION_SKIP, TAV_OPTION_SKIP)
#undef TAV_IS_SWITCH
#undef TAV_IS_FLAG
    return false;
}

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The configuration-file parser of the option library refuses a value for
// an option that takes none, so switch lines are reduced to their presence
// before the text reaches it. Everything else passes through untouched and
// is judged by the library (unknown keys, lines without "=", bad values),
// except a line with a value and no name: the library calls that an
// unrecognised option without saying which line, so it is refused here.
std::string NormaliseSwitchLines(std::istream& in) {
    std::ostringstream out;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string body = line.substr(0, line.find('#'));
        const auto eq = body.find('=');
        if (eq != std::string::npos) {
            const std::string name = Trim(body.substr(0, eq));
            if (name.empty())
                throw po::error("line " + std::to_string(number) + " has no option name before its '='");
            if (IsSwitch(name)) {
                out << name << "=\n";
                continue;
            }
        }
        out << line << '\n';
    }
    return out.str();
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// Replaces every `from` in `text`, scanning on past what it put in.
void ReplaceEach(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The message of an option error, made without what(): the library (Boost
// 1.74) fills its placeholders (%value%, %canonical_option%, ...) by
// searching the whole message again after each replacement, so a value or
// an unknown name that itself holds a placeholder never finishes. The same
// template and values go in here, in one pass over the template.
class OptionErrorText : public po::error_with_option_name {
public:
    static std::string Of(const po::error_with_option_name& e) {
        std::map<std::string, std::string> values = e.*(&OptionErrorText::m_substitutions);
        values["canonical_option"] = (e.*(&OptionErrorText::get_canonical_option_name))();
        values["prefix"] = (e.*(&OptionErrorText::get_canonical_option_prefix))();
        std::string text = e.m_error_template;
        // Placeholders without a value get the library's fixed wording.
        for (const auto& fallback : e.*(&OptionErrorText::m_substitution_defaults)) {
            const auto value = values.find(fallback.first);
            if (value == values.end() || value->second.empty())
                ReplaceEach(text, fallback.second.first, fallback.second.second);
        }
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            const std::size_t close = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
            if (close != std::string::npos) {
                const auto value = values.find(text.substr(i + 1, close - i - 1));
                if (value != values.end()) {
                    out += value->second;
                    i = close + 1;
                    continue;
                }
            }
            out += text[i++];
        }
        return out;
    }
};

std::string OptionErrorMessage(const po::error& e) {
    if (const auto* named = dynamic_cast<const po::error_with_option_name*>(&e))
        return OptionErrorText::Of(*named);
    return e.what();  // a fixed text: nothing was substituted into it
}

// A port outside 1..65535 would silently become another port when it is
// narrowed for the socket layer; refuse it while the operator can see why.
bool PortsUsable(OptionLoad& r, const char* source) {
    for (const auto& [name, port] : {std::pair<const char*, int>{"thrift_port", thrift_port}, {"ws_port", ws_port}}) {
        if (ValidPort(port)) continue;
        r.ok = false;
        r.error = std::string(source) + "the option '" + name + "' must be a TCP port between 1 and 65535, not " +
                  std::to_string(port);
        return false;
    }
    return true;
}

}  // namespace

po::options_description MakeOptionDescription() {
    po::options_description desc("read config file", po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
    auto add = desc.add_options();
    // bind_port is accepted and has no effect; its value goes nowhere.
#define TAV_ADD_SWITCH(spelled, help) add(spelled, help);
#define TAV_ADD_FLAG(type, global, spelled, help) add(spelled, help);
#define TAV_ADD_TEXT(global, dflt, help) \
    add(#global, po::value<std::string>(&global)->default_value(dflt), help);
#define TAV_ADD_NUMBER(global, dflt, help) add(#global, po::value<int>(&global)->default_value(dflt), help);
#define TAV_ADD_IGNORED(spelled, type, dflt, help) add(spelled, po::value<type>()->default_value(dflt), help);
#define TAV_ADD_LIST(global, help) add(#global, po::value<decltype(global)>(&global)->multitoken(), help);
    TAV_OPTION_TABLE(TAV_ADD_SWITCH, TAV_ADD_FLAG, TAV_ADD_TEXT, TAV_ADD_NUMBER, TAV_ADD_IGNORED, TAV_ADD_LIST,
                     TAV_ADD_LIST)
#undef TAV_ADD_SWITCH
#undef TAV_ADD_FLAG
#undef TAV_ADD_TEXT
#undef TAV_ADD_NUMBER
#undef TAV_ADD_IGNORED
#undef TAV_ADD_LIST
    return desc;
}

OptionLoad LoadOptions(const po::options_description& desc, int argc, const char* const argv[],
                       std::istream* conf) {
    OptionLoad r;
    try {
        po::store(po::command_line_parser(argc, argv).options(desc).allow_unregistered().run(), r.vm);
        po::notify(r.vm);
    } catch (const po::error& e) {
        r.ok = false;
        r.error = "command line: " + OptionErrorMessage(e);
        return r;
    }
    // Each source's ports are judged right after it is read, so the message
    // says where the bad one was; a port the command line set is kept over
    // the file's, so the second check only meets the file's own values.
    if (!PortsUsable(r, "command line: ")) return r;
    if (conf != nullptr) {
        try {
            std::istringstream text(NormaliseSwitchLines(*conf));
            po::store(po::parse_config_file(text, desc, false), r.vm);
            po::notify(r.vm);
        } catch (const po::error& e) {
            r.ok = false;
            r.error = "TAVDevice.conf: " + OptionErrorMessage(e);
            return r;
        }
        PortsUsable(r, "TAVDevice.conf: ");
    }
    return r;
}

bool HasSwitch(const po::variables_map& vm, const char* name) { return vm.count(name) != 0; }

void ApplySwitches(const po::variables_map& vm) {
#define TAV_APPLY_FLAG(type, global, spelled, help) \
    if (HasSwitch(vm, spelled)) global = 1;
    TAV_OPTION_TABLE(TAV_OPTION_SKIP, TAV_APPLY_FLAG, TAV_OPTION_SKIP, TAV_OPTION_SKIP, TAV_OPTION_SKIP,
                     TAV_OPTION_SKIP, TAV_OPTION_SKIP)
#undef TAV_APPLY_FLAG
}

}  // namespace tav

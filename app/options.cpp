#include "options.h"

#include <map>
#include <sstream>
#include <vector>

#include "settings.h"

namespace po = boost::program_options;

namespace tav {
namespace {

// Switches carry no value. In the option file their presence turns them on,
// whatever the text after "=" says (log_driver=0 switches the log on).
const char* const kSwitches[] = {"help",         "qws",          "version",  "watchdog",
                                 "first_time",   "save_history", "log_threshold",
                                 "log_driver",   "log_sp",       "log_dev",  "log_database",
                                 "log_fial"};

bool IsSwitch(const std::string& name) {
    for (const char* s : kSwitches)
        if (name == s) return true;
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
// is judged by the library (unknown keys, lines without "=", bad values).
std::string NormaliseSwitchLines(std::istream& in) {
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line)) {
        std::string body = line.substr(0, line.find('#'));
        const auto eq = body.find('=');
        if (eq != std::string::npos) {
            const std::string name = Trim(body.substr(0, eq));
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

}  // namespace

po::options_description MakeOptionDescription() {
    po::options_description desc("read config file", po::options_description::m_default_line_length,
                                 po::options_description::m_default_line_length / 2);
    // clang-format off
    desc.add_options()
        ("help,h", "Show Help")
        ("qws", "QT GUI")
        ("version,v", "Show Version")
        ("watchdog,w", "Close watchdog")
        ("first_time", "first time")
        ("save_history", "Enable Save History")
        ("log_threshold", "Show Threshold Controller Log")
        ("log_driver", "Show Driver Manager Log")
        ("log_sp", "Show Serial Port Log")
        ("log_dev", "Show Dev Manager Log")
        ("log_database", "Show Database Log")
        ("log_fial", "Show Fsu IAL log, unicom_su etc..")
        ("server_addr", po::value<std::string>(&server_addr)->default_value("127.0.0.1"), "Server Addr")
        ("central_server_addr", po::value<std::string>(&central_server_addr)->default_value(""), "Central Server Addr")
        ("cache_prefix", po::value<std::string>(&cache_prefix)->default_value("tav"), "Cache Prefix")
        ("cache_server_ip", po::value<std::string>(&cache_server_ip)->default_value("127.0.0.1"), "Cache Server IP")
        ("central_cache_server_ip", po::value<std::string>(&central_cache_server_ip)->default_value(""), "Central Cache Server IP")
        ("broker_server_ip", po::value<std::string>(&broker_server_ip)->default_value("127.0.0.1"), "Broker Server IP")
        ("server_port", po::value<std::string>(&server_port)->default_value("12001"), "Server Port")
        // bind_port is accepted and has no effect; its value goes nowhere.
        ("bind_port", po::value<unsigned short>()->default_value(6666), "the local binding port")
        ("thrift_port", po::value<int>(&thrift_port)->default_value(9000), "the local binding port")
        ("device_id", po::value<int>(&device_id)->default_value(1), "default device id")
        ("pd_count", po::value<int>(&pd_count)->default_value(3), "default powermeter channel count")
        ("ai_noise", po::value<std::vector<int>>(&ai_noise)->multitoken(), "Set ai_noise adjust")
        ("k_noise", po::value<std::vector<float>>(&k_noise)->multitoken(), "Set AI K adjust of the board")
        ("b_noise", po::value<std::vector<float>>(&b_noise)->multitoken(), "Set AI B adjust of the board")
        ("sp_debug", po::value<std::vector<int>>(&sp_debug)->multitoken(), "Enable SP debug messages")
        ("di_vec", po::value<std::vector<int>>(&di_vec)->multitoken(), "DI Vec")
        ("do_vec", po::value<std::vector<int>>(&do_vec)->multitoken(), "DO Vec")
        ("board_version", po::value<int>(&board_version)->default_value(1), "Board Version")
        ("pd_debug", po::value<int>(&pd_debug)->default_value(0), "Enable Power Debug")
        ("diai_interval", po::value<int>(&diai_interval)->default_value(1), "Refresh DI/AI Interval")
        ("refresh_interval", po::value<int>(&refresh_interval)->default_value(5), "Refresh Smart Device Interval")
        ("save_interval", po::value<int>(&save_interval)->default_value(600), "Save Data To Device Interval")
        ("sp_loop", po::value<std::vector<int>>(&sp_loop)->multitoken(), "Enable SP Loop Call Data")
        ("sp_monitor", po::value<std::vector<int>>(&sp_monitor)->multitoken(), "Enable SP Monitor Data")
        ("enable_sp_hook", po::value<int>(&enable_sp_hook)->default_value(0), "Enable SP Hook:1:Driver Mode, 2: Library Mode")
        ("clear_sp_hook", po::value<int>(&clear_sp_hook)->default_value(0), "Clear All SP Hook")
        ("offline_mode", po::value<int>(&offline_mode)->default_value(0), "Enable Offline Driver Mode")
        ("station_name", po::value<std::string>(&station_name)->default_value("station"), "SMS Station Name")
        ("recordFile_path", po::value<std::string>(&recordFile_path)->default_value("/media/sd-mmcblk0p1/"), "RecordFile Path")
        ("charger_max_current", po::value<int>(&charger_max_current)->default_value(30), "charger max current")
        ("discharger_max_current", po::value<int>(&discharger_max_current)->default_value(100), "discharger max current")
        ("fsu_model", po::value<std::string>(&fsu_model)->default_value("tavedge"), "FSU Model")
        ("controller", po::value<std::string>(&controller)->default_value(""), "Controller: ACPowerSave")
        ("sample_thread_num", po::value<int>(&sample_thread_num)->default_value(10), "sample_thread_num")
        ("work_thread_num", po::value<int>(&work_thread_num)->default_value(20), "work_thread_num")
        ("web_port", po::value<int>(&web_port)->default_value(80), "web_port")
        ("ws_port", po::value<int>(&ws_port)->default_value(81), "ws_port")
        ("env_mode", po::value<int>(&env_mode)->default_value(0), "env_mode")
        ("b_mode", po::value<int>(&b_mode)->default_value(1), "b_mode")
        ("test_alert", po::value<int>(&test_alert)->default_value(1), "test_alert")
        ("cache_driver", po::value<std::string>(&cache_driver)->default_value("memcached"), "Cache Driver:memcached redis");
    // clang-format on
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
    }
    // A port outside 1..65535 would silently become another port when it is
    // narrowed for the socket layer; refuse it while the operator can see why.
    if (!ValidPort(thrift_port)) {
        r.ok = false;
        r.error = "the option 'thrift_port' must be a TCP port between 1 and 65535, not " +
                  std::to_string(thrift_port);
    } else if (!ValidPort(ws_port)) {
        r.ok = false;
        r.error = "the option 'ws_port' must be a TCP port between 1 and 65535, not " +
                  std::to_string(ws_port);
    }
    return r;
}

bool HasSwitch(const po::variables_map& vm, const char* name) { return vm.count(name) != 0; }

}  // namespace tav

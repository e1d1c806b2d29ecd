// ThresholdController: construction, rules, blocked signals, the device
// registry and the dynamic-rule seam. The checks are in threshold_check.cpp,
// threshold_bool_check.cpp and threshold_timer.cpp.
#include "core/threshold_controller.h"

#include <iostream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <loki/Singleton.h>

#include "settings/settings.h"
#include "store/database_helper.h"

namespace {

using Holder = Loki::SingletonHolder<ThresholdController, Loki::CreateUsingNew, Loki::NoDestroy>;

// Serialises the creation of the instance.
std::mutex gInstanceMutex;

// An empty clock falls back to steady_clock::now; a supplied clock is used as is.
ThresholdClock OrSteadyClock(ThresholdClock clock) {
    if (clock) return clock;
    return [] { return std::chrono::steady_clock::now(); };
}

// An empty sleeper falls back to a real sleep of the given length.
ThresholdSleeper OrRealSleep(ThresholdSleeper sleeper) {
    if (sleeper) return sleeper;
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace

// Holder builds the engine with new on the first call, using the default constructor, and
// NoDestroy never deletes it. The mutex makes concurrent first calls wait, so only one instance is
// built.
ThresholdController& ThresholdController::Instance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    return Holder::Instance();
}

namespace {

// The process-wide engine's collaborators: the daemon's database and the
// sample context its tick runs on.
ThresholdControllerDeps DaemonDeps() {
    // The clock, sleeper, tick, and dynamic-rule factory stay empty. The clock and sleeper
    // therefore take the defaults above.
    ThresholdControllerDeps deps;
    deps.io = &gSampleIoContext;
    deps.db = &DatabaseHelper::Instance();
    return deps;
}

// Throws std::invalid_argument before any member is built. The constructor would otherwise
// dereference deps.io for timer_ and db_ while loading.
ThresholdControllerDeps Required(ThresholdControllerDeps deps) {
    if (deps.io == nullptr || deps.db == nullptr)
        throw std::invalid_argument("ThresholdController needs an I/O context and a database");
    return deps;
}

}  // namespace

// Goes through the checking constructor too, so a null daemon database or context throws here as
// well.
ThresholdController::ThresholdController() : ThresholdController(DaemonDeps()) {}

ThresholdController::ThresholdController(ThresholdControllerDeps given)
    : ThresholdController(Required(std::move(given)), 0) {}

// Receives already checked deps; the int only picks this overload. Blocks and type rows are read
// from the database while the engine is being built.
ThresholdController::ThresholdController(ThresholdControllerDeps deps, int)
    : clock_(OrSteadyClock(std::move(deps.clock))),
      sleeper_(OrRealSleep(std::move(deps.sleeper))),
      db_(deps.db),
      tick_(deps.tick),
      dynamic_factory_(std::move(deps.dynamic_rules)),
      timer_(*deps.io) {
    // Blocks are loaded first and held in blocked_. The rule rows follow with empty_clears false,
    // so a setting without rules removes nothing at start-up.
    LoadAlarmBlocks();
    // At start-up every row adds to what the rows before it gave: one
    // without rules (all blocked, or an empty array) contributes nothing.
    for (const auto& row : db_->GetAllObjects<device_threshold>(0, -1)) StoreTypeRow(row, false);
}

// For the singleton, NoDestroy means this destructor never runs.
ThresholdController::~ThresholdController() { StopTimer(); }

// Held weakly. Send locks it for each step, and an expired target counts as a refused send.
void ThresholdController::SetAlertTarget(std::weak_ptr<TAVController> target) {
    std::lock_guard<std::mutex> lock(target_mutex_);
    target_ = std::move(target);
}

// ---- rules ----

ThresholdRuleList ThresholdController::ParseAlertSettings(const Json::Value& elements, const std::string& where) {
    // Only forwards to ParseThresholdRules; `where` names the list in the message for an element
    // left out.
    return ParseThresholdRules(elements, where);
}

namespace {

// Whose rules a list is, for the line that reports an element left out.
std::string ModelRules(const std::string& model, const std::string& var) {
    return "model \"" + model + "\" variable \"" + var + "\"";
}

std::string DeviceRules(uint32_t data_id, const std::string& var) {
    return "data id " + std::to_string(data_id) + " variable \"" + var + "\"";
}

}  // namespace

// Stored as a shared_ptr to const. A list handed out by FindRules stays alive and unchanged after
// the map entry is replaced.
void ThresholdController::StoreRuleList(RuleMap& map, const std::string& var, ThresholdRuleList rules) {
    map[var] = std::make_shared<const ThresholdRuleList>(std::move(rules));
}

bool ThresholdController::LoadGlobalDeviceTypeThreshold(const boost::shared_ptr<device_threshold>& row) {
    // The row the page has just stored replaces what the engine held for its
    // model and variable; a setting without rules is how the page takes them
    // away or blocks them all.
    return StoreTypeRow(row, true);
}

// A null row or unparsable setting text returns false and changes nothing. Otherwise the model's
// map is created even when no list is stored, so LoadDeviceTypeThreshold later treats that model
// as loaded.
bool ThresholdController::StoreTypeRow(const boost::shared_ptr<device_threshold>& row, bool empty_clears) {
    if (!row) return false;
    if (log_threshold)
        std::cout << "LoadGlobalDeviceTypeThreshold 1 " << row->dev_type << " var_name:" << row->var_name
                  << " setting:" << row->setting << std::endl;
    Json::Value setting;
    if (!ParseThresholdSettingText(row->setting, setting)) return false;
    ThresholdRuleList rules = ParseAlertSettings(setting, ModelRules(row->dev_type, row->var_name));
    std::unique_lock<std::shared_mutex> lock(type_rules_mutex_);
    RuleMap& model = type_rules_[row->dev_type];
    if (!rules.empty())
        StoreRuleList(model, row->var_name, std::move(rules));
    else if (empty_clears)
        model.erase(row->var_name);
    return true;
}

// Reads each model's rows at most once: a model already present, even with no variables, is not
// read again. Returns false only when the database has no rows. Nothing is recorded in that case,
// so the next call asks the database again.
bool ThresholdController::LoadDeviceTypeThreshold(const std::string& model) {
    {
        std::shared_lock<std::shared_mutex> lock(type_rules_mutex_);
        if (type_rules_.count(model)) return true;
    }
    // Read without the lock: checks of other models go on meanwhile.
    const auto rows = db_->GetGlobalDeviceTypeThreshold(model);
    if (rows.empty()) return false;
    RuleMap variables;
    for (const auto& row : rows) {
        Json::Value setting;
        if (!row || !ParseThresholdSettingText(row->setting, setting)) continue;
        ThresholdRuleList rules = ParseAlertSettings(setting, ModelRules(model, row->var_name));
        if (!rules.empty()) StoreRuleList(variables, row->var_name, std::move(rules));
    }
    std::unique_lock<std::shared_mutex> lock(type_rules_mutex_);
    // emplace does not overwrite. A model stored by StoreTypeRow or another load while the
    // database was read keeps that map, and these rows are dropped.
    type_rules_.emplace(model, std::move(variables));  // a load that came first wins
    return true;
}

// Always returns 1. load_mutex_ keeps two loads from interleaving. Only variables present in the
// setting with at least one rule get a new list; the others keep their earlier lists.
int ThresholdController::LoadDeviceThreshold(uint32_t data_id, const std::string& model,
                                             const std::string& threshold_setting, const std::string& var_filter) {
    std::lock_guard<std::mutex> load(load_mutex_);
    {
        std::unique_lock<std::shared_mutex> lock(states_mutex_);
        auto& state = device_states_[data_id];
        // An empty var_filter installs a fresh state, so every key starts again at kAlertNoState,
        // and its next normal value sends the one restore. A filtered load only creates a missing
        // state.
        if (var_filter.empty() || !state) state = std::make_shared<DeviceAlertState>(data_id);
    }
    LoadDeviceTypeThreshold(model);
    // Rows of "smart_device" serve the devices of that model.
    LoadDeviceTypeThreshold("smart_device");

    Json::Value setting;
    if (!ParseThresholdSettingText(threshold_setting, setting)) return 1;
    std::unique_lock<std::shared_mutex> lock(device_rules_mutex_);
    // Created before the object test, so a non-object setting still leaves an empty own map for
    // the data id.
    RuleMap& own = device_rules_[data_id];
    if (!setting.isObject()) return 1;
    for (const std::string& var : setting.getMemberNames()) {
        if (!var_filter.empty() && var != var_filter) continue;
        ThresholdRuleList rules = ParseAlertSettings(setting[var], DeviceRules(data_id, var));
        if (!rules.empty()) StoreRuleList(own, var, std::move(rules));
    }
    return 1;
}

// Adds or replaces one rule in the data id's own list. Only the first rule with the same signal
// id, type and level is removed, and the new one goes last. The list is copied, so readers of the
// old shared list see no change.
void ThresholdController::SetThreshold(uint32_t data_id, const std::string& var, const std::string& type, int level,
                                       const std::string& signal_id, const std::string& msg, float value) {
    ThresholdRule rule;
    // For example, type "upper" and level 2 give the key "upper_2".
    rule.key = type + "_" + std::to_string(level);
    rule.type = type;
    rule.level = level;
    rule.value = value;
    rule.msg = msg;
    rule.signal_id = signal_id;
    rule.timeout = 0;  // raises without delay
    std::unique_lock<std::shared_mutex> lock(device_rules_mutex_);
    RuleMap& own = device_rules_[data_id];
    ThresholdRuleList rules;
    if (auto it = own.find(var); it != own.end() && it->second) rules = *it->second;
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (it->signal_id == signal_id && it->type == type && it->level == level) {
            rules.erase(it);
            break;
        }
    }
    rules.push_back(std::move(rule));
    NameRuleStates(rules);
    StoreRuleList(own, var, std::move(rules));
}

// Searches the data id's own rules first, then the model's. In each map it tries the exact
// variable name, then its alias. An own list reached only by alias still wins over the model's
// exact list. The alias is worked out at most once per call.
ThresholdRuleListPtr ThresholdController::FindRules(uint32_t data_id, const std::string& model,
                                                    const std::string& var) {
    // The alias is only worked out when the variable's own name has no list.
    std::string alias;
    bool alias_known = false;
    auto alias_of = [&]() -> const std::string& {
        if (!alias_known) {
            alias = aliases_.Find(var);
            alias_known = true;
        }
        return alias;
    };
    auto list_in = [&](const RuleMap& map) -> ThresholdRuleListPtr {
        if (auto it = map.find(var); it != map.end()) return it->second;
        const std::string& canonical = alias_of();
        if (canonical.empty()) return nullptr;
        if (auto it = map.find(canonical); it != map.end()) return it->second;
        return nullptr;
    };
    {
        std::shared_lock<std::shared_mutex> lock(device_rules_mutex_);
        if (auto it = device_rules_.find(data_id); it != device_rules_.end())
            if (auto list = list_in(it->second)) return list;
    }
    if (log_threshold) std::cout << "ThresholdController::CheckThreshold 3 " << data_id << " start" << std::endl;
    std::shared_lock<std::shared_mutex> lock(type_rules_mutex_);
    // The shared_ptr is returned by copy, so the list outlives the lock.
    if (auto it = type_rules_.find(model); it != type_rules_.end()) return list_in(it->second);
    return nullptr;
}

// ---- blocked signals ----

void ThresholdController::LoadAlarmBlocks() {
    // The database is read before blocks_mutex_ is taken. Names are appended per data id, and null
    // rows are skipped.
    const auto rows = db_->GetAllObjects<alarmblockdescription>(0, -1);
    std::unique_lock<std::shared_mutex> lock(blocks_mutex_);
    for (const auto& row : rows)
        if (row) blocked_[row->data_id].push_back(row->var_name);
}

// An entry blocks the signal when it is "*", equals it, or is 10 bytes long with its last 8 bytes
// equal to an 8-byte signal.
bool ThresholdController::IsSignalBlocked(uint32_t data_id, const std::string& signal) const {
    std::shared_lock<std::shared_mutex> lock(blocks_mutex_);
    auto it = blocked_.find(data_id);
    if (it == blocked_.end()) return false;
    // Lengths are in bytes: signal ids are ASCII.
    for (const std::string& text : it->second) {
        if (text == "*" || text == signal) return true;
        if (text.size() == 10 && signal.size() == 8 && text.compare(2, 8, signal) == 0) return true;
    }
    return false;
}

// ---- devices and dynamic rules ----

void ThresholdController::RegisterDevice(uint32_t data_id, std::weak_ptr<VDeviceInterface> device) {
    // Registering the data id again replaces the earlier weak pointer.
    std::lock_guard<std::mutex> lock(registry_mutex_);
    registered_[data_id] = std::move(device);
}

// A missing `from` does nothing; an existing `to` is overwritten.
void ThresholdController::ShareRegistration(uint32_t from, uint32_t to) {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    auto it = registered_.find(from);
    if (it == registered_.end()) return;
    std::weak_ptr<VDeviceInterface> device = it->second;  // copied: the insertion may rehash
    registered_[to] = std::move(device);
}

// The device is locked under registry_mutex_, but Get_Value runs after the mutex is released. An
// unregistered or expired device throws std::out_of_range.
float ThresholdController::GetValue(uint32_t data_id, const std::string& var) {
    std::shared_ptr<VDeviceInterface> device;
    {
        std::lock_guard<std::mutex> lock(registry_mutex_);
        if (auto it = registered_.find(data_id); it != registered_.end()) device = it->second.lock();
    }
    if (!device) throw std::out_of_range(std::to_string(data_id) + "数据未在线");
    return device->Get_Value(data_id, var);
}

// LoadDynamicConfig copies the factory under this same mutex, so a replacement takes effect from
// its next call.
void ThresholdController::SetDynamicRuleFactory(DynamicRuleFactory factory) {
    std::lock_guard<std::mutex> lock(dynamic_mutex_);
    dynamic_factory_ = std::move(factory);
}

// Without a factory nothing changes. A null result removes the data id's rule set, and a non-null
// one replaces it.
void ThresholdController::LoadDynamicConfig(uint32_t data_id) {
    DynamicRuleFactory factory;
    {
        std::lock_guard<std::mutex> lock(dynamic_mutex_);
        factory = dynamic_factory_;
    }
    if (!factory) return;
    // Called with no lock held, so other callers of dynamic_mutex_ do not wait on this data id's
    // factory.
    std::shared_ptr<DynamicRuleSet> rules = factory(data_id);  // reads the database: no lock held
    std::lock_guard<std::mutex> lock(dynamic_mutex_);
    if (rules)
        dynamic_rules_[data_id] = std::move(rules);
    else
        dynamic_rules_.erase(data_id);
}

// Holds its own shared_ptr, so a concurrent LoadDynamicConfig cannot free the set while RunCheck
// runs without the lock. A data id without a set gets a fixed message.
std::string ThresholdController::RunDynamicConfig(uint32_t data_id) {
    std::shared_ptr<DynamicRuleSet> rules;
    {
        std::lock_guard<std::mutex> lock(dynamic_mutex_);
        if (auto it = dynamic_rules_.find(data_id); it != dynamic_rules_.end()) rules = it->second;
    }
    if (!rules) return "没有配置规则";
    return rules->RunCheck();
}

// ---- alert target ----

int ThresholdController::Send(const AlertStep& step) {
    // A raise passes AddAlert's result through unchanged, and a restore maps true to 1. A missing
    // target or any exception gives 0, which the checks treat as a refused step to retry later.
    std::shared_ptr<TAVController> target;
    {
        std::lock_guard<std::mutex> lock(target_mutex_);
        target = target_.lock();
    }
    if (!target) return 0;
    try {
        if (step.raise)
            return target->AddAlert(step.data_id, step.level, step.signal_name, step.signal_id, step.subject, step.index);
        return target->RestoreAlert(step.data_id, step.level, step.signal_id, step.index) ? 1 : 0;
    } catch (const std::exception& e) {
        std::cout << "ThresholdController: alert store failed: " << e.what() << std::endl;
    } catch (...) {
        std::cout << "ThresholdController: alert store failed" << std::endl;
    }
    return 0;
}

// Options set for one test's duration.
//
// The daemon keeps its options in process-wide globals. A test that needs
// another value sets it through a SettingOverrides, which puts every value
// it changed back, newest first, when it goes (a fixture member goes after
// TearDown), so no later test depends on the order the tests ran in.
#pragma once

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace tavtest {

template <class T>
struct SameType {
    using type = T;
};

class SettingOverrides {
public:
    SettingOverrides() = default;
    SettingOverrides(const SettingOverrides&) = delete;
    SettingOverrides& operator=(const SettingOverrides&) = delete;
    ~SettingOverrides() { RestoreAll(); }

    // `global = value` until the end of the test. The value's type is the
    // global's own, so `Set(sp_monitor, {2})` reads as the assignment would.
    template <class T>
    void Set(T& global, typename SameType<T>::type value) {
        restores_.push_back([&global, saved = global]() mutable { global = std::move(saved); });
        global = std::move(value);
    }
    template <class T>
    void Set(std::atomic<T>& global, typename SameType<T>::type value) {
        restores_.push_back([&global, saved = global.load()] { global = saved; });
        global = value;
    }

    // Puts back every value changed so far, newest first.
    void RestoreAll() {
        while (!restores_.empty()) {
            restores_.back()();
            restores_.pop_back();
        }
    }

private:
    std::vector<std::function<void()>> restores_;
};

}  // namespace tavtest

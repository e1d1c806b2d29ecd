/*
 * Writes each log text to standard output in a single fwrite call and then, if a hook is
 * installed, hands the same text to it. The hook is kept as a shared pointer behind a mutex, and
 * an atomic flag tells the common no-hook case to skip that mutex. Log adds a line end, and LogRaw
 * writes the text as given.
 */
#include "comm/comm_log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tav {
namespace comm {
namespace {

std::mutex& HookMutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<LogHook>& Hook() {
    static std::shared_ptr<LogHook> hook;
    return hook;
}

// Lets the usual case (no hook) skip the mutex on every line.
std::atomic<bool> hook_installed{false};

void Emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (!hook_installed.load(std::memory_order_acquire)) return;
    // The pointer is copied under the lock and the hook is called outside it, so SetLogHook can
    // replace or remove the hook while a call is still running.
    std::shared_ptr<LogHook> hook;
    {
        std::lock_guard<std::mutex> lock(HookMutex());
        hook = Hook();
    }
    if (hook) (*hook)(text);
}

}  // namespace

void Log(const std::string& line) { Emit(line + "\n"); }

void LogRaw(const std::string& text) { Emit(text); }

void SetLogHook(LogHook hook) {
    std::lock_guard<std::mutex> lock(HookMutex());
    if (hook)
        Hook() = std::make_shared<LogHook>(std::move(hook));
    else
        Hook().reset();
    // The flag is stored while the mutex is still held, so it always matches the hook that is
    // stored.
    hook_installed.store(Hook() != nullptr, std::memory_order_release);
}

}  // namespace comm
}  // namespace tav

// Diagnostic lines of the central-server link.
//
// Every line goes to standard output in one stdio call, so lines written by
// the session thread and by sender threads never interleave mid-line.
// Tests may install a hook that receives a copy of each line.
#pragma once

#include <functional>
#include <string>

namespace tav {
namespace comm {

// Writes `line` followed by a line end.
void Log(const std::string& line);

// Writes `text` exactly as given (for the few texts that carry their own
// line ends).
void LogRaw(const std::string& text);

using LogHook = std::function<void(const std::string& text)>;

// Installs (or, with an empty function, removes) the hook. The hook sees the
// text of every Log/LogRaw call, line end included, after it was written.
void SetLogHook(LogHook hook);

}  // namespace comm
}  // namespace tav

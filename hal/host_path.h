// Where a path the board layer or a serial port names is really opened.
//
// Paths are kept and printed as the system names them ("/sys/unicom_su/di1",
// "/dev/unicomSP1"); only the open goes through the fixed-path seam, which
// moves absolute paths below the test root. Relative paths (a board
// description may name one) stay relative to the working directory.
#pragma once

#include <string>

namespace tav {

std::string HostPath(const std::string& path);

}  // namespace tav

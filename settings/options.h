// The option table of the daemon and the loader that combines the command
// line with the option file TAVDevice.conf.
#pragma once

#include <istream>
#include <string>

#include <boost/program_options.hpp>

namespace tav {

// The option description captioned "read config file", holding every option
// in registration (and help) order; typed options store into the settings
// globals when the variables map is notified.
boost::program_options::options_description MakeOptionDescription();

struct OptionLoad {
    bool ok = true;
    std::string error;  // set when !ok: names the source and the option
    boost::program_options::variables_map vm;
};

// Stores the command line first (unregistered options and bare arguments are
// ignored), then the option file when `conf` is not null (unknown keys are
// errors). An option named by the command line keeps its command-line value;
// a list given there takes none of the file's values. The settings globals
// are written after each store, and thrift_port and ws_port are checked to
// be usable TCP ports after each store, so that an error names the source
// that gave the bad value. A file line with a value and no option name is an
// error that names the line. Switch globals are not touched here: start-up sets
// them from the presence of the switch (see ApplySwitches).
OptionLoad LoadOptions(const boost::program_options::options_description& desc, int argc,
                       const char* const argv[], std::istream* conf);

// True when the switch was named on the command line or in the file.
bool HasSwitch(const boost::program_options::variables_map& vm, const char* name);

// Sets the global of every switch that was named to 1; the others keep
// their value.
void ApplySwitches(const boost::program_options::variables_map& vm);

}  // namespace tav

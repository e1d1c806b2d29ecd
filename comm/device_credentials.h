// The unit's TLS credentials for the central-server link: the trusted roots
// (rootca.pem), the unit's certificate chain (device.crt) and its private
// key (device.key, encrypted with the daemon's pass phrase).
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace tav {

// Loads the three files of the working directory into `ctx`, in that
// order, and installs the key's pass phrase. The first file that cannot be
// loaded throws std::runtime_error "<step>: <file>: <reason>", the step
// being the context operation that failed (load_verify_file,
// use_certificate_chain_file, use_private_key_file) and the reason the
// system's (a file that cannot be opened: "No such file or
// directory", "Permission denied", "Is a directory") or OpenSSL's ("bad
// decrypt", "key values mismatch", ...).
void LoadDeviceCredentials(boost::asio::ssl::context& ctx);

}  // namespace tav

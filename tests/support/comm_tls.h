// TLS contexts for tests of the central-server link, made from the files
// of MakeTlsFiles (rootca.pem, device.crt, device.key, server.crt,
// server.key) in a directory.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

namespace tavtest {

// The unit's side, configured as start-up configures gSslContext: the
// trusted roots of `dir`, device.crt, and device.key opened with `pass`.
boost::asio::ssl::context MakeDeviceSslContext(const std::string& dir,
                                               const std::string& pass = "1987talvenorb");

// TLS files for the link tests, made once per test process: a CA with a
// device and a server certificate, and a second, unrelated CA with its own
// device and server certificates.
const std::string& CommPkiDir();
const std::string& CommRoguePkiDir();

}  // namespace tavtest

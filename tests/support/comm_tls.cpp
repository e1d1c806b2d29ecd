/*
 * Builds the unit-side TLS context, and on first use creates two PKI directories from separate CAs
 * that last for the whole test process.
 */
#include "support/comm_tls.h"

#include <memory>

#include <openssl/ssl.h>

#include "support/test_support.h"

namespace tavtest {

boost::asio::ssl::context MakeDeviceSslContext(const std::string& dir, const std::string& pass) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls);
    // TLS 1.3 is excluded, so handshakes use TLS 1.2 at most; compression and SSLv3 are off.
    ctx.set_options(SSL_OP_NO_COMPRESSION | SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_3);
    ctx.load_verify_file(dir + "/rootca.pem");
    ctx.use_certificate_chain_file(dir + "/device.crt");
    // The passphrase callback is set before the key is loaded, because loading an encrypted key
    // asks it for the passphrase.
    ctx.set_password_callback([pass](std::size_t, boost::asio::ssl::context::password_purpose) {
        return pass;
    });
    ctx.use_private_key_file(dir + "/device.key", boost::asio::ssl::context::pem);
    return ctx;
}

namespace {
// Kept for the life of the test process; removed at exit.
std::unique_ptr<TempDir>& Dir(bool rogue) {
    static std::unique_ptr<TempDir> pki, rogue_pki;
    return rogue ? rogue_pki : pki;
}

const std::string& MadeDir(bool rogue) {
    auto& dir = Dir(rogue);
    // The files are generated on the first call only, and later calls return the same path.
    if (!dir) {
        dir = std::make_unique<TempDir>(rogue ? "tav-rogue-pki" : "tav-pki");
        MakeTlsFiles(dir->path());
    }
    return dir->path();
}
}  // namespace

const std::string& CommPkiDir() { return MadeDir(false); }
const std::string& CommRoguePkiDir() { return MadeDir(true); }

}  // namespace tavtest

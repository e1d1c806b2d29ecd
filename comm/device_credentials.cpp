#include "comm/device_credentials.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/error.hpp>

#include "settings/startup_support.h"

namespace tav {

namespace {

using Load = std::function<void(const std::string& file, boost::system::error_code& ec)>;

// Why `file` cannot be read at all, or "" when it opens as a file. OpenSSL
// says the same on its error queue, but its system errors carry no reason
// text through Asio's error category.
std::string UnreadableReason(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    const int saved = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    ::close(fd);
    return saved != 0 ? std::strerror(saved) : std::string();
}

// OpenSSL's reason for the error Asio took off the queue, with the first
// detail text left on the queue (e.g. "maybe wrong password"). Empties the
// queue.
std::string SslReason(const boost::system::error_code& ec) {
    if (ec.category() != boost::asio::error::get_ssl_category()) return ec.message();
    // Asio keeps OpenSSL's unsigned code in an int.
    const unsigned long code = static_cast<unsigned int>(ec.value());
    std::string reason;
#ifdef ERR_SYSTEM_ERROR
    const bool system = ERR_SYSTEM_ERROR(code);
#else
    const bool system = ERR_GET_LIB(code) == ERR_LIB_SYS;
#endif
    if (system) {
        reason = std::strerror(ERR_GET_REASON(code));
    } else if (const char* text = ::ERR_reason_error_string(code)) {
        reason = text;
    } else {
        char buf[256];
        ::ERR_error_string_n(code, buf, sizeof buf);
        reason = buf;
    }
    std::string detail;
    const char* data = nullptr;
    int flags = 0;
    for (;;) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
        const unsigned long more = ::ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
#else
        const unsigned long more = ::ERR_get_error_line_data(nullptr, nullptr, &data, &flags);
#endif
        if (more == 0) break;
        if (detail.empty() && (flags & ERR_TXT_STRING) && data != nullptr) detail = data;
    }
    return detail.empty() ? reason : reason + " (" + detail + ")";
}

void LoadFile(const char* step, const std::string& file, const Load& load) {
    std::string reason = UnreadableReason(file);
    if (reason.empty()) {
        ::ERR_clear_error();
        boost::system::error_code ec;
        load(file, ec);
        if (ec) reason = SslReason(ec);
    }
    if (!reason.empty()) throw std::runtime_error(std::string(step) + ": " + file + ": " + reason);
}

}  // namespace

void LoadDeviceCredentials(boost::asio::ssl::context& ctx) {
    LoadFile("load_verify_file", "rootca.pem",
             [&ctx](const std::string& f, boost::system::error_code& ec) { ctx.load_verify_file(f, ec); });
    LoadFile("use_certificate_chain_file", "device.crt",
             [&ctx](const std::string& f, boost::system::error_code& ec) { ctx.use_certificate_chain_file(f, ec); });
    ctx.set_password_callback(key_password_callback);
    LoadFile("use_private_key_file", "device.key", [&ctx](const std::string& f, boost::system::error_code& ec) {
        ctx.use_private_key_file(f, boost::asio::ssl::context::pem, ec);
    });
}

}  // namespace tav

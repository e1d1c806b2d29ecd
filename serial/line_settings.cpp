/*
 * Opens a serial device node and applies its line options through the current LineOps. Each option
 * runs Change: read the termios settings, let a lambda adjust the flags, and apply them at once
 * with TCSANOW. Options can therefore be set one by one in any order, each seeing the ones set
 * before. Errors come back in the error_code, from errno or from a code chosen by the option when
 * it refuses its input.
 */
#include "serial/line_settings.h"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <termios.h>

#include "serial/line_ops.h"

namespace tav {
namespace {

// Must be called right after the failing call, before anything else can overwrite errno.
boost::system::error_code LastError() {
    return boost::system::error_code(errno, boost::system::system_category());
}

// Read-modify-apply, the way every library option is stored.
bool Change(int fd, const std::function<bool(termios&, boost::system::error_code&)>& modify,
            boost::system::error_code& ec) {
    LineOps& ops = CurrentLineOps();
    termios t{};
    if (ops.TcGetAttr(fd, &t) != 0) {
        ec = LastError();
        return false;
    }
    // A refusing lambda sets ec itself and nothing is applied, so the line keeps its old settings.
    if (!modify(t, ec)) return false;
    if (ops.TcSetAttr(fd, TCSANOW, &t) != 0) {
        ec = LastError();
        return false;
    }
    // Cleared on success so that a stale error from an earlier call is not reported.
    ec.clear();
    return true;
}

// Only exact matches are found: 14400 is not in the table and gives false, and 0 maps to B0.
bool SpeedOf(int bit_rate, speed_t& speed) {
    struct Rate {
        int rate;
        speed_t speed;
    };
    static const Rate kRates[] = {
        {0, B0},           {50, B50},         {75, B75},           {110, B110},
        {134, B134},       {150, B150},       {200, B200},         {300, B300},
        {600, B600},       {1200, B1200},     {1800, B1800},       {2400, B2400},
        {4800, B4800},     {9600, B9600},     {19200, B19200},     {38400, B38400},
        {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},
        {500000, B500000}, {576000, B576000}, {921600, B921600},   {1000000, B1000000},
        {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
        {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Rate& r : kRates) {
        if (r.rate == bit_rate) {
            speed = r.speed;
            return true;
        }
    }
    return false;
}

}  // namespace

int OpenSerialLine(const std::string& path, boost::system::error_code& ec) {
    LineOps& ops = CurrentLineOps();
    // O_NOCTTY keeps the line from becoming the process's controlling terminal.
    const int fd = ops.Open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        ec = LastError();
        return -1;
    }
    const bool raw = Change(
        fd,
        [](termios& t, boost::system::error_code&) {
            // The whole of raw mode, not only the flags: another program
            // (a terminal, stty, a serial library with a zero time-out) may
            // have left the line at VMIN 0, where an idle read returns no
            // bytes and reads as end of file. VMIN 1, VTIME 0 make an idle
            // read wait for the first byte instead.
            ::cfmakeraw(&t);
            // IGNPAR drops bytes with framing or parity errors. CREAD turns the receiver on, and
            // CLOCAL ignores the modem control lines.
            t.c_iflag |= IGNPAR;
            t.c_cflag |= CREAD | CLOCAL;
            return true;
        },
        ec);
    if (!raw) {
        // Closed so that a failed set-up leaves no open descriptor. ec already holds the termios
        // error, so a change of errno by close does not matter.
        ops.Close(fd);
        return -1;
    }
    return fd;
}

bool SetBaudRate(int fd, int bit_rate, boost::system::error_code& ec) {
    return Change(
        fd,
        [bit_rate](termios& t, boost::system::error_code& e) {
            speed_t speed;
            if (!SpeedOf(bit_rate, speed)) {
                // The refusal makes Change return before TcSetAttr, so an unknown rate leaves the
                // old speed in force.
                e = boost::system::error_code(EINVAL, boost::system::system_category());
                return false;
            }
            ::cfsetspeed(&t, speed);
            return true;
        },
        ec);
}

bool SetFlowControlNone(int fd, boost::system::error_code& ec) {
    return Change(
        fd,
        [](termios& t, boost::system::error_code&) {
            // Both hardware (RTS/CTS) and software (XON/XOFF) flow control are switched off.
            t.c_cflag &= ~CRTSCTS;
            t.c_iflag &= ~(IXOFF | IXON);
            return true;
        },
        ec);
}

bool SetLibraryParity(int fd, EnumParity parity, boost::system::error_code& ec) {
    return Change(
        fd,
        [parity](termios& t, boost::system::error_code&) {
            // Mark and space have no case of their own, so they fall to the default branch and
            // give no parity.
            t.c_cflag &= ~CMSPAR;
            switch (parity) {
                case kParityEven:
                    // With INPCK on and IGNPAR and PARMRK off, a byte with a parity error is read
                    // as a zero byte.
                    t.c_iflag &= ~(IGNPAR | PARMRK);
                    t.c_iflag |= INPCK;
                    t.c_cflag |= PARENB;
                    t.c_cflag &= ~PARODD;
                    break;
                case kParityOdd:
                    t.c_iflag &= ~(IGNPAR | PARMRK);
                    t.c_iflag |= INPCK;
                    t.c_cflag |= (PARENB | PARODD);
                    break;
                default:
                    t.c_iflag |= IGNPAR;
                    t.c_iflag &= ~INPCK;
                    t.c_cflag &= ~(PARENB | PARODD);
                    break;
            }
            return true;
        },
        ec);
}

bool SetStopBits(int fd, int stop_bit_size, boost::system::error_code& ec) {
    // 3 is checked first, so it fails with EOPNOTSUPP instead of being ignored with the other
    // unknown codes.
    if (stop_bit_size == 3) {
        ec = boost::system::error_code(EOPNOTSUPP, boost::system::system_category());
        return false;
    }
    // Codes such as 0 report success without touching the line.
    if (stop_bit_size != 1 && stop_bit_size != 2) {
        ec.clear();
        return true;
    }
    return Change(
        fd,
        [stop_bit_size](termios& t, boost::system::error_code&) {
            if (stop_bit_size == 2)
                t.c_cflag |= CSTOPB;
            else
                t.c_cflag &= ~CSTOPB;
            return true;
        },
        ec);
}

bool SetCharSize(int fd, int char_size, boost::system::error_code& ec) {
    // Checked before Change so that the table index below stays within 0 to 3; a char_size of 7
    // picks CS7.
    if (char_size < 5 || char_size > 8) {
        ec = boost::system::error_code(EINVAL, boost::system::system_category());
        return false;
    }
    return Change(
        fd,
        [char_size](termios& t, boost::system::error_code&) {
            static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
            t.c_cflag &= ~CSIZE;
            t.c_cflag |= kSizes[char_size - 5];
            return true;
        },
        ec);
}

}  // namespace tav

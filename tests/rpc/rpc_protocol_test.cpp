// The wire side of the service over real connections: unknown and
// misspelt methods, the trace lines, how argument fields are taken, the
// old message header, handler exceptions, malformed input and the limits,
// and connections served side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thrift/TApplicationException.h>
#include <thrift/transport/TBufferTransports.h>

#include "rpc_fixture.h"

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TMessageType;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using rpctest::ConnectRpc;
using rpctest::RpcConnection;

// Fixture for these tests, each run against a started server; its static helpers write hand-made
// calls, wait for the server to drop a connection, read this process's memory figures from /proc
// and encode protocol bytes without a socket.
class RpcProtocol : public rpctest::RpcFixture {
protected:
    void SetUp() override {
        // The base set-up runs first, then the server is started, so every test body begins with
        // the server listening.
        RpcFixture::SetUp();
        StartServer();
    }

    // Writes one call named `name` whose argument struct `fields` writes.
    static void SendCall(RpcConnection& c, const std::string& name,
                         const std::function<void(TProtocol&)>& fields) {
        TProtocol& p = *c.protocol;
        // The sequence id is always 7; the unknown-method test checks that the exception reply
        // carries the same 7 back.
        p.writeMessageBegin(name, apache::thrift::protocol::T_CALL, 7);
        p.writeStructBegin("args");
        // The callback writes only the fields, and the struct framing goes around them. An empty
        // callback gives an argument struct holding just the stop marker. A callback that stops
        // part-way through a field still gets the stop, struct end and flush after it.
        fields(p);
        p.writeFieldStop();
        p.writeStructEnd();
        p.writeMessageEnd();
        // The transport is buffered, so nothing reaches the server until this flush.
        c.transport->flush();
    }

    // True when the server closed the connection (EOF within 10 s).
    static bool ClosedByServer(RpcConnection& c) {
        // Replaces the 30 s receive timeout that ConnectRpc sets, so the wait for the server's
        // close is bounded by 10 s.
        c.socket->setRecvTimeout(10000);
        uint8_t byte;
        try {
            // With a one-byte read, a result of 0 is end of stream, meaning the peer closed its
            // side.
            return c.socket->read(&byte, 1) == 0;
        } catch (const apache::thrift::transport::TTransportException&) {
            return true;  // reset
        }
    }

    // Returns the number after `key` on the first line that starts with it, or -1 when no line
    // matches. A line such as "VmRSS:    2048 kB" gives 2048, because std::stol skips the leading
    // spaces and stops at " kB".
    static long StatusKb(const std::string& key) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
        return -1;
    }
    // VmHWM is the peak resident size of this process and VmRSS the current one, both in kB. The
    // server runs in this process, so its allocations show here.
    static long VmHwmKb() { return StatusKb("VmHWM:"); }
    static long VmRssKb() { return StatusKb("VmRSS:"); }

    // The bytes `write` puts on the wire through the binary protocol.
    static std::string Encoded(const std::function<void(TProtocol&)>& write) {
        // The bytes are written to memory instead of a socket, so a test can prepare message
        // pieces once and send them itself, in any sizes, over a raw socket.
        auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
        apache::thrift::protocol::TBinaryProtocol p(buffer);
        write(p);
        return buffer->getBufferAsString();
    }
};

// For each bad name the reply is an exception message that echoes the name and sequence id. The
// same connection then still answers a real call.
TEST_F(RpcProtocol, UnknownMethodsGetTheApplicationExceptionAndTheConnectionGoesOn) {
    // One name is short of "GetPlugins" by one letter and the other differs from "DeviceIoControl"
    // only in case, so neither close spelling is matched.
    for (const std::string name : {"GetPlugin", "deviceiocontrol"}) {
        const std::string out = Printed([&] {
            SendCall(client_, name, [](TProtocol&) {});
            std::string reply_name;
            TMessageType type;
            int32_t seqid = 0;
            client_.protocol->readMessageBegin(reply_name, type, seqid);
            ASSERT_EQ(type, apache::thrift::protocol::T_EXCEPTION) << name;
            EXPECT_EQ(reply_name, name);
            EXPECT_EQ(seqid, 7);
            TApplicationException x;
            x.read(client_.protocol.get());
            client_.protocol->readMessageEnd();
            EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN_METHOD);
            EXPECT_STREQ(x.what(), ("Invalid method name: '" + name + "'").c_str());
        });
        // Only the processor's trace line is printed, with no handler line for a name it does not
        // know.
        EXPECT_EQ(out, "ApiCallProcessor\n") << name;
        // The vector starts with one element, so finding it empty afterwards shows that the reply
        // replaced its contents.
        std::vector<tav_api::TAVPlugin> plugins{tav_api::TAVPlugin()};
        client_->GetPlugins(plugins, 3);
        EXPECT_TRUE(plugins.empty());
    }
}

// DeviceIoControl prints "hello" and two lines of its own after the processor line. DoorControl
// prints the processor line alone. DriverControl adds one handler line.
TEST_F(RpcProtocol, TraceLinesComeBeforeTheHandlersAndHelloOnlyForDeviceIoControl) {
    const std::string io = Printed([&] { EXPECT_EQ(client_->DeviceIoControl(0, 100, "x"), 0); });
    EXPECT_EQ(io,
              "ApiCallProcessor\nhello\n"
              "ThriftServerHandler::DeviceIoControl data_id:0 action:100 parameter:x\n"
              "before enter g3rdController\n");
    const std::string door = Printed([&] { client_->DoorControl(5, 1); });
    EXPECT_EQ(door, "ApiCallProcessor\n");
    const std::string driver = Printed([&] { EXPECT_EQ(client_->DriverControl(1, "ups", 4), 0); });
    EXPECT_EQ(driver, "ApiCallProcessor\nThriftServerHandler::DriverControl model:ups action:4\n");
}

TEST_F(RpcProtocol, ArgumentFieldsAreTakenByIdAndWireTypeAndOthersSkipped) {
    // Every device call here answers 3, so each reply of 3 below shows that the call reached the
    // device despite missing or mistyped arguments.
    control_.out = 3;
    // An empty argument struct: every argument keeps its initial value.
    SendCall(client_, "DoorControl", [](TProtocol&) {});
    // recv_ reads only the reply, pairing it with the call that SendCall wrote by hand.
    EXPECT_EQ(client_->recv_DoorControl(), 3);
    // Field 2 of DeviceIoControl as an i64: skipped, the action stays 0.
    SendCall(client_, "DeviceIoControl", [](TProtocol& p) {
        p.writeFieldBegin("data_id", apache::thrift::protocol::T_I64, 1);
        p.writeI64(9);
        p.writeFieldEnd();
        p.writeFieldBegin("action", apache::thrift::protocol::T_I64, 2);
        p.writeI64(55);
        p.writeFieldEnd();
        p.writeFieldBegin("parameter", apache::thrift::protocol::T_STRING, 3);
        p.writeString("p");
        p.writeFieldEnd();
    });
    EXPECT_EQ(client_->recv_DeviceIoControl(), 3);
    // A field the method does not have is skipped.
    SendCall(client_, "DoorControl", [](TProtocol& p) {
        p.writeFieldBegin("data_id", apache::thrift::protocol::T_I64, 1);
        p.writeI64(11);
        p.writeFieldEnd();
        p.writeFieldBegin("action", apache::thrift::protocol::T_I32, 2);
        p.writeI32(6);
        p.writeFieldEnd();
        p.writeFieldBegin("extra", apache::thrift::protocol::T_STRING, 4);
        p.writeString("zz");
        p.writeFieldEnd();
    });
    EXPECT_EQ(client_->recv_DoorControl(), 3);

    // Calls are recorded in the order they were served, so index 0 is the empty DoorControl, 1 the
    // DeviceIoControl and 2 the second DoorControl.
    const auto calls = control_.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].data_id, 0u);
    EXPECT_EQ(calls[0].action, 0);
    // With no parameter field at all, the device receives null input rather than an empty string.
    EXPECT_TRUE(calls[0].null_input);
    EXPECT_EQ(calls[1].data_id, 9u);
    // data_id 9 and parameter "p" were taken while the i64 action was dropped, so the choice is
    // per field.
    EXPECT_EQ(calls[1].action, 0);
    EXPECT_EQ(calls[1].input, "p");
    EXPECT_EQ(calls[2].data_id, 11u);
    // Fields 1 and 2 are taken with their right types, and field 4 is skipped without ending the
    // call.
    EXPECT_EQ(calls[2].action, 6);
}

TEST_F(RpcProtocol, OldUnversionedHeaderIsServedAndAnsweredWithTheVersionedOne) {
    // The client reads strictly: a reply without the version word would throw.
    RpcConnection old = ConnectRpc(port_, std::chrono::seconds(10), /*strict_write=*/false);
    std::vector<tav_api::TAVPlugin> plugins;
    old->GetPlugins(plugins, 0);
    EXPECT_TRUE(plugins.empty());
    // Several calls in a row show that the connection stays usable after each reply in the
    // versioned header.
    EXPECT_EQ(old->RefreshVDevice(3), 0);
    EXPECT_EQ(old->DeviceThresholdChange(1, true), 0);
}

TEST_F(RpcProtocol, HandlerExceptionBecomesAGeneralApplicationExceptionAndTheConnectionGoesOn) {
    try {
        // This action with this parameter makes the handler throw, as the catch expects; a normal
        // return reaches FAIL.
        client_->DeviceIoControl(0, ThriftServerHandler::kActionWriteDO, "[1,2]");
        FAIL() << "no exception";
    } catch (const TApplicationException& x) {
        EXPECT_EQ(x.getType(), TApplicationException::UNKNOWN);
        // The exception carries a non-empty message, whatever its text.
        EXPECT_NE(std::string(x.what()), "");
    }
    // The same connection goes on serving after the exception reply.
    EXPECT_EQ(client_->DeviceThresholdFieldChange(1, "v"), 0);
}

TEST_F(RpcProtocol, MalformedInputClosesOnlyItsOwnConnection) {
    // Each case has a label, shown with any failure, and a function that writes its malformed
    // bytes on a fresh connection.
    struct Case {
        const char* what;
        std::function<void(RpcConnection&)> send;
    };
    const std::vector<Case> cases = {
        {"bad version word",
         [](RpcConnection& c) {
             // Written straight to the socket, past the protocol object, so the header bytes are
             // exactly these.
             const uint8_t bytes[] = {0x80, 0x02, 0x00, 0x01, 0, 0, 0, 1, 'x', 0, 0, 0, 1};
             c.socket->write(bytes, sizeof bytes);
         }},
        {"negative string size",
         [](RpcConnection& c) {
             SendCall(c, "DeviceIoControl", [](TProtocol& p) {
                 p.writeFieldBegin("parameter", apache::thrift::protocol::T_STRING, 3);
                 // A negative length where the string size belongs, with no string bytes after it.
                 p.writeI32(-5);
             });
         }},
        {"negative list size",
         [](RpcConnection& c) {
             SendCall(c, "DoBatchCheckThreshold", [](TProtocol& p) {
                 p.writeFieldBegin("rvList", apache::thrift::protocol::T_LIST, 2);
                 // The list header is written by hand (element type, then size) so the size can be
                 // -1, which writeListBegin would not be asked to produce.
                 p.writeByte(apache::thrift::protocol::T_STRUCT);
                 p.writeI32(-1);
             });
         }},
        {"message type reply",
         [](RpcConnection& c) {
             // A reply sent to the server, which reads only calls.
             c.protocol->writeMessageBegin("GetPlugins", apache::thrift::protocol::T_REPLY, 1);
             c.protocol->writeStructBegin("r");
             c.protocol->writeFieldStop();
             c.protocol->writeStructEnd();
             c.protocol->writeMessageEnd();
             c.transport->flush();
         }},
    };
    for (const Case& c : cases) {
        // Each case gets its own connection, and client_ is checked after every case to show only
        // the bad one was closed.
        RpcConnection bad = ConnectRpc(port_);
        c.send(bad);
        EXPECT_TRUE(ClosedByServer(bad)) << c.what;
        EXPECT_EQ(client_->RefreshNBImei("86"), 0) << c.what;
    }
}

TEST_F(RpcProtocol, DeclaredSizesPastTheLimitsCloseTheConnectionBeforeAnyAllocation) {
    // The peak is read before the oversized requests, so the growth caused by them can be
    // measured.
    const long before = VmHwmKb();
    RpcConnection huge = ConnectRpc(port_);
    SendCall(huge, "DeviceIoControl", [](TProtocol& p) {
        p.writeFieldBegin("parameter", apache::thrift::protocol::T_STRING, 3);
        // The length is the largest i32, about 2 GiB, and only four bytes of data follow it.
        p.writeI32(0x7FFFFFFF);
        p.writeI32(0x41414141);
    });
    EXPECT_TRUE(ClosedByServer(huge));
    // Just over the string limit (1 MiB), sent whole: still refused.
    RpcConnection over = ConnectRpc(port_);
    // 1048577 bytes is one over 1 MiB; the real client sends them in full and gets a transport
    // error when the server drops the connection.
    EXPECT_THROW(over->DeviceIoControl(7, 2, std::string((1 << 20) + 1, 'a')),
                 apache::thrift::transport::TTransportException);
    RpcConnection many = ConnectRpc(port_);
    SendCall(many, "DoBatchCheckThreshold", [](TProtocol& p) {
        p.writeFieldBegin("rvList", apache::thrift::protocol::T_LIST, 2);
        p.writeByte(apache::thrift::protocol::T_STRUCT);
        // Declares 10001 structs and sends none of them.
        p.writeI32(10001);
    });
    EXPECT_TRUE(ClosedByServer(many));
    // 256 * 1024 kB is 256 MiB, far below the roughly 2 GiB the first request declared, so
    // allocating by any declared size would break this bound.
    EXPECT_LT(VmHwmKb() - before, 256 * 1024) << "peak memory grew by the declared size";
    // A string at the limit is served.
    control_.out = 4;
    // Exactly 1048576 bytes, at the limit, is served and answers the 4 set above.
    EXPECT_EQ(client_->DeviceIoControl(7, 2, std::string(1 << 20, 'a')), 4);
    EXPECT_EQ(control_.Calls().back().input.size(), std::size_t{1} << 20);
}

// The whole of one call is bounded, not only each string and list in it:
// 10,000 values of 1 MiB each pass both of those.
TEST_F(RpcProtocol, ACallPastTheMessageLimitIsRefusedBeforeItIsAllRead) {
    // Declared in full, 10000 values of 1 MiB is about 9.8 GiB, though at most 96 MiB is actually
    // sent.
    const int32_t kValues = 10000;
    const std::size_t kValueBytes = std::size_t{1} << 20;
    // The prefix ends right after the list header, and each value is sent after it in pieces.
    const std::string header = Encoded([&](TProtocol& p) {
        p.writeMessageBegin("DoBatchCheckThreshold", apache::thrift::protocol::T_CALL, 1);
        p.writeStructBegin("args");
        p.writeFieldBegin("data_id", apache::thrift::protocol::T_I64, 1);
        p.writeI64(5);
        p.writeFieldEnd();
        p.writeFieldBegin("rvList", apache::thrift::protocol::T_LIST, 2);
        p.writeListBegin(apache::thrift::protocol::T_STRUCT, kValues);
    });
    // Ends right after the key's declared length; the 1 MiB of key bytes follows as chunks.
    const std::string value_head = Encoded([&](TProtocol& p) {
        p.writeStructBegin("RuleValue");
        p.writeFieldBegin("key", apache::thrift::protocol::T_STRING, 2);
        p.writeI32(static_cast<int32_t>(kValueBytes));
    });
    // Closes the key field and the RuleValue struct after its bytes.
    const std::string value_tail = Encoded([&](TProtocol& p) {
        p.writeFieldEnd();
        p.writeFieldStop();
        p.writeStructEnd();
    });
    // 64 KiB chunks, 16 of them per 1 MiB value.
    const std::string chunk(64 * 1024, 'v');

    // A raw socket with a send timeout: once the server stops reading, send returns an error after
    // 10 s instead of blocking for ever.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // 10 seconds and 0 microseconds.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // Sends until the server closes the connection, for at most 96 MiB.
    const std::size_t kMostSent = std::size_t{96} << 20;
    std::size_t sent = 0;
    bool refused = false;
    long peak_rss = 0;
    // Sends all of `bytes` unless the connection is refused. Returns false only for a failed send
    // that is not EPIPE or ECONNRESET, such as a timeout. `refused` and `sent` are shared with the
    // loop below.
    auto send_all = [&](const std::string& bytes) {
        std::size_t done = 0;
        while (!refused && done < bytes.size()) {
            // MSG_NOSIGNAL makes writing to a closed connection fail with EPIPE instead of raising
            // SIGPIPE in the test process.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                // A return of 0, or any other errno, leaves refused false and ends sending.
                refused = n < 0 && (errno == EPIPE || errno == ECONNRESET);
                if (!refused) return false;  // a send that timed out: the server stopped reading
                break;
            }
            done += static_cast<std::size_t>(n);
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    // RSS baseline taken before sending, compared with the peak sampled below.
    const long rss_before = VmRssKb();
    // Stdout is captured so the server's message about the limit can be found afterwards.
    testing::internal::CaptureStdout();
    bool sending = send_all(header);
    // The loop stops on a failed send, a refusal, all 10000 values sent, or 96 MiB sent, whichever
    // comes first.
    for (int32_t i = 0; sending && !refused && i < kValues && sent < kMostSent; ++i) {
        sending = send_all(value_head);
        for (std::size_t off = 0; sending && !refused && off < kValueBytes; off += chunk.size())
            sending = send_all(chunk);
        if (sending && !refused) sending = send_all(value_tail);
        // Sampled once per value, which is once per 1 MiB of key bytes sent.
        peak_rss = std::max(peak_rss, VmRssKb());
    }
    ::close(fd);
    // The server said why before it closed (and the refusal is seen only
    // once it has closed).
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(refused) << sent << " bytes sent and the connection still open";
    // Refusal must come within 32 MiB sent, a third of the 96 MiB the loop would send.
    EXPECT_LT(sent, std::size_t{32} << 20) << "the server read on far past the limit";
    // 16 * 1024 kB is 16 MiB, so the server must not keep what it reads.
    EXPECT_LT(peak_rss - rss_before, 16 * 1024) << "resident memory grew with what was sent";
    // The message names the limit through kRpcMessageLimit, so the expected text follows that
    // constant.
    EXPECT_NE(out.find("RPC message over " + std::to_string(tav::rpc::kRpcMessageLimit) +
                       " bytes: connection closed\n"),
              std::string::npos)
        << out;
    // The service goes on for everyone else.
    EXPECT_EQ(client_->RefreshNBImei("86"), 0);
}

TEST_F(RpcProtocol, TheMessageLimitCountsEachCallOnItsOwn) {
    // Each key is 1048576 bytes, so a call with three keys carries a little over 3 MiB.
    const std::string mib(std::size_t{1} << 20, 'k');
    std::vector<tav_api::RuleValue> three(3);
    for (auto& v : three) v.key = mib;
    // Three calls of 3 MiB each on one connection: more than the limit in
    // all, each under it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client_->DoBatchCheckThreshold(5, three), 0) << i;
    // Five such values in one call are over it: that connection closes.
    std::vector<tav_api::RuleValue> five(5);
    // Five keys is over 5 MiB in one call. This passes only if kRpcMessageLimit lies between the
    // three-key and five-key sizes.
    for (auto& v : five) v.key = mib;
    RpcConnection over = ConnectRpc(port_);
    // The server closes the connection, so the client sees a transport error and no reply.
    EXPECT_THROW(over->DoBatchCheckThreshold(5, five), apache::thrift::transport::TTransportException);
    // The first connection, which already carried three such calls, is still served.
    EXPECT_EQ(client_->DoBatchCheckThreshold(5, three), 0);
}

TEST_F(RpcProtocol, TwoConnectionsAreServedAtTheSameTime) {
    // Each call waits inside the device until the other has arrived too.
    control_.gate_count = 2;
    // Both calls answer 8, so each answer can be checked.
    control_.out = 8;
    RpcConnection second = ConnectRpc(port_);
    std::atomic<int> answer{0};
    // The second call runs on its own thread: with each call held until the other arrives, two
    // calls from one thread could not both complete.
    std::thread other([&] { answer = second->DoorControl(2, 1); });
    EXPECT_EQ(client_->DoorControl(1, 1), 8);
    other.join();
    // Read only after join, so the other thread's store is done.
    EXPECT_EQ(answer, 8);
}

TEST_F(RpcProtocol, ServerListensOnLoopbackOnly) {
    // Another local address of the host (127.0.0.2 is loopback too, but not
    // the bound address) is refused.
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.2", port_);
    EXPECT_THROW(socket->open(), apache::thrift::transport::TTransportException);
}

}  // namespace

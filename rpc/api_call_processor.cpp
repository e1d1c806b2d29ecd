#include "rpc/api_call_processor.h"

#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <unistd.h>

namespace tav::rpc {

namespace {

// One trace line per call. With standard output line-buffered (as the
// daemon keeps it) the stream's buffer holds no finished line, so the line
// can go straight to the descriptor without the stream's lock, which every
// connection thread would otherwise queue on. Otherwise it goes through
// the stream to keep its place among buffered lines.
void TraceLine(const char* line) {
    const std::size_t length = std::strlen(line);
    if (__flbf(stdout) != 0) {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(STDOUT_FILENO, line + done, length - done);
            if (n <= 0) return;  // a closed or broken output loses the line, nothing more
            done += static_cast<std::size_t>(n);
        }
        return;
    }
    std::fputs(line, stdout);
}

}  // namespace

TracingApiCallProcessor::TracingApiCallProcessor(std::shared_ptr<tav_api::ApiCallIf> handler)
    : tav_api::ApiCallProcessor(std::move(handler)) {
    setEventHandler(std::make_shared<DeviceIoControlHello>());
}

bool TracingApiCallProcessor::dispatchCall(apache::thrift::protocol::TProtocol* in,
                                           apache::thrift::protocol::TProtocol* out,
                                           const std::string& name, int32_t seqid, void* context) {
    TraceLine("ApiCallProcessor\n");
    return tav_api::ApiCallProcessor::dispatchCall(in, out, name, seqid, context);
}

void DeviceIoControlHello::preRead(void*, const char* function) {
    if (std::strcmp(function, "ApiCall.DeviceIoControl") == 0) TraceLine("hello\n");
}

}  // namespace tav::rpc

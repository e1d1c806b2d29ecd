#include "rpc/api_call_processor.h"

#include <cstdio>
#include <cstring>

namespace tav::rpc {

TracingApiCallProcessor::TracingApiCallProcessor(std::shared_ptr<tav_api::ApiCallIf> handler)
    : tav_api::ApiCallProcessor(std::move(handler)) {
    setEventHandler(std::make_shared<DeviceIoControlHello>());
}

bool TracingApiCallProcessor::dispatchCall(apache::thrift::protocol::TProtocol* in,
                                           apache::thrift::protocol::TProtocol* out,
                                           const std::string& name, int32_t seqid, void* context) {
    std::printf("ApiCallProcessor\n");
    return tav_api::ApiCallProcessor::dispatchCall(in, out, name, seqid, context);
}

void DeviceIoControlHello::preRead(void*, const char* function) {
    if (std::strcmp(function, "ApiCall.DeviceIoControl") == 0) std::printf("hello\n");
}

}  // namespace tav::rpc

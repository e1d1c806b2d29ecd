// The generated processor of ApiCall with the daemon's two trace lines:
// "ApiCallProcessor" before every call is looked up (unknown names too), and
// "hello" before the arguments of DeviceIoControl are read.
#pragma once

#include <memory>
#include <string>

#include <thrift/TProcessor.h>

#include "ApiCall.h"

namespace tav::rpc {

class TracingApiCallProcessor : public tav_api::ApiCallProcessor {
public:
    explicit TracingApiCallProcessor(std::shared_ptr<tav_api::ApiCallIf> handler);

protected:
    bool dispatchCall(apache::thrift::protocol::TProtocol* in, apache::thrift::protocol::TProtocol* out,
                      const std::string& name, int32_t seqid, void* context) override;
};

// Prints "hello" before the arguments of "ApiCall.DeviceIoControl" are read.
class DeviceIoControlHello : public apache::thrift::TProcessorEventHandler {
public:
    void preRead(void* context, const char* function) override;
};

}  // namespace tav::rpc

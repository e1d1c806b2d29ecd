#!/usr/bin/env python3
"""A second, independent client of ApiCall (Python's thrift package with
code generated from the same interface file).

    rpc_client.py <gen-py folder> <port> check       run the client checks
    rpc_client.py <gen-py folder> <port> call METHOD ARG...   one call, result printed
"""
import sys

sys.path.insert(0, sys.argv[1])

from thrift.Thrift import TApplicationException, TMessageType  # noqa: E402
from thrift.protocol import TBinaryProtocol  # noqa: E402
from thrift.transport import TSocket, TTransport  # noqa: E402
from tav_api import ApiCall  # noqa: E402


def connect(port):
    sock = TSocket.TSocket("127.0.0.1", port)
    sock.setTimeout(30000)
    transport = TTransport.TBufferedTransport(sock)
    protocol = TBinaryProtocol.TBinaryProtocol(transport, strictRead=True, strictWrite=True)
    transport.open()
    return transport, protocol, ApiCall.Client(protocol)


def expect(what, got, want):
    if got != want:
        print("FAIL %s: got %r, want %r" % (what, got, want))
        sys.exit(1)
    print("ok %s" % what)


def check(port):
    transport, protocol, client = connect(port)
    expect("GetPlugins", client.GetPlugins(1), [])
    expect("RefreshVDevice", client.RefreshVDevice(3), 0)
    expect("DoorControl without a device", client.DoorControl(424242, 2), -3)
    expect("DeviceIoControl data id 0 action 100", client.DeviceIoControl(0, 100, ""), 0)
    expect("GetDevTypeAlertSetting without a row", client.GetDevTypeAlertSetting("none", "v"), [])
    # A method the service does not have, then a known one on the same connection.
    protocol.writeMessageBegin("GetPlugin", TMessageType.CALL, 5)
    ApiCall.GetPlugins_args(dev_type=1).write(protocol)
    protocol.writeMessageEnd()
    protocol.trans.flush()
    name, mtype, seqid = protocol.readMessageBegin()
    x = TApplicationException()
    x.read(protocol)
    protocol.readMessageEnd()
    expect("unknown method reply", (name, mtype, seqid, x.type, x.message),
           ("GetPlugin", TMessageType.EXCEPTION, 5, TApplicationException.UNKNOWN_METHOD,
            "Invalid method name: 'GetPlugin'"))
    expect("GetPlugins after it", client.GetPlugins(0), [])
    try:
        client.DeviceIoControl(0, 106, "[1,2]")
        expect("wrong JSON shape raises", False, True)
    except TApplicationException as e:
        expect("wrong JSON shape raises", e.type, TApplicationException.UNKNOWN)
    expect("connection goes on", client.DeviceThresholdChange(1, True), 0)
    transport.close()


def call(port, method, args):
    transport, _, client = connect(port)
    parsed = [int(a) if a.lstrip("-").isdigit() else a for a in args]
    print(getattr(client, method)(*parsed))
    transport.close()


if __name__ == "__main__":
    port = int(sys.argv[2])
    if sys.argv[3] == "check":
        check(port)
    else:
        call(port, sys.argv[4], sys.argv[5:])

#!/usr/bin/env python3
"""Independent WebSocket client for the serial monitor tests.

Usage: ws_py_client.py PORT NUMBER
Connects to ws://127.0.0.1:PORT/, prints the Server header, selects serial
port NUMBER, prints the reply, then "selected", then the first traffic copy.
"""
import asyncio
import sys

import websockets


async def main(port, number):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", compression=None) as ws:
        print("server:", ws.response_headers.get("Server"), flush=True)
        await ws.send(number)
        print("reply:", await asyncio.wait_for(ws.recv(), 5), flush=True)
        print("selected", flush=True)
        print("traffic:", await asyncio.wait_for(ws.recv(), 5), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2]))

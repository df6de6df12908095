#!/usr/bin/python3
"""A WebRTC peer of another make (aiortc) for the data channel tests.

Usage: aiortc_peer.py offer LABEL | aiortc_peer.py answer

Descriptions travel as JSON lines: {"sdp": "..."} on stdout for ours, on stdin for the other side's.
"offer" creates the channel LABEL and, once it opens, sends {"type": "hello", "from": "aiortc"};
"answer" accepts whatever channel the other side opens. On every channel a text message must be JSON
and is answered {"type": "echo", "label": LABEL, "got": <the message>}; a binary message comes back
reversed. The peer runs until stdin closes or 30 s have passed.
"""
import asyncio
import json
import sys

from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def wire(channel):
    @channel.on("message")
    def on_message(message):
        if isinstance(message, bytes):
            channel.send(message[::-1])
            return
        channel.send(json.dumps({"type": "echo", "label": channel.label, "got": json.loads(message)}))


def say(description):
    sys.stdout.write(json.dumps({"sdp": description.sdp}) + "\n")
    sys.stdout.flush()


async def read_line(reader):
    line = await reader.readline()
    if not line:
        raise SystemExit("stdin closed before a description came")
    return json.loads(line)["sdp"]


async def main():
    mode = sys.argv[1]
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    peer = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    if mode == "offer":
        channel = peer.createDataChannel(sys.argv[2], ordered=True)
        wire(channel)

        @channel.on("open")
        def on_open():
            channel.send(json.dumps({"type": "hello", "from": "aiortc"}))

        await peer.setLocalDescription(await peer.createOffer())
        say(peer.localDescription)
        await peer.setRemoteDescription(RTCSessionDescription(await read_line(reader), "answer"))
    else:

        @peer.on("datachannel")
        def on_datachannel(channel):
            wire(channel)

        await peer.setRemoteDescription(RTCSessionDescription(await read_line(reader), "offer"))
        await peer.setLocalDescription(await peer.createAnswer())
        say(peer.localDescription)

    try:
        await asyncio.wait_for(reader.read(), 30)
    except asyncio.TimeoutError:
        pass
    await peer.close()


if __name__ == "__main__":
    asyncio.run(main())

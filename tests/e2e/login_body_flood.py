"""Login posts of 1 MiB against the console, run as a process of its own so
that it does not share an interpreter with the operator's calls:

    login_body_flood.py PORT COUNT

COUNT connections from 127.0.3.1 to 127.0.3.8 (as many from each), each
posting a login whose body is a JSON array of numbers of 1 MiB, reading the
answer and posting again on a new connection half a second later. Prints "ready" once every
client has posted, keeps it up until its standard input closes, then prints
one JSON line: the answers' statuses ("closed" for a connection ended
without one)."""

import asyncio
import json
import sys

from console_flood import Flood

ADDRESSES = 8
PAUSE = 0.5  # between an answer and the next post
BODY = b"[" + b",".join(b"1234567" for _ in range(131071)) + b"]"  # just under 1 MiB
HEAD = (b"POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n")


async def poster(flood, i):
    async def post(reader, writer):
        writer.write(HEAD + BODY)
        try:
            await writer.drain()
            head = await reader.readline()
            await reader.read()
        except OSError:
            head = b""
        flood.seen[head.split(b" ")[1].decode() if head.startswith(b"HTTP/1.1 ") else "closed"] += 1
        await flood.pause(PAUSE)

    await flood.reconnecting(i, f"127.0.3.{1 + i % ADDRESSES}", post)


async def main(port, count):
    flood = Flood(port, count)
    posters = [asyncio.ensure_future(poster(flood, i)) for i in range(count)]
    await flood.ready.wait()
    print("ready", flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    flood.stop.set()
    await asyncio.wait(posters, timeout=10)
    print(json.dumps(dict(flood.seen)), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))

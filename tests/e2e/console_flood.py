"""A flood against the console, run as a process of its own so that it does
not share an interpreter with the calls it competes with:

    console_flood.py PORT MODE COUNT

  logins-once  COUNT wrong logins at once, each from an address of its own
  logins       COUNT guessers, each from an address of its own, sending a
               wrong login half a second after the answer to the last
  drip         COUNT connections from 127.0.0.1, each sending a login body a
               byte at a time; one that the server closes is opened again
  silent       COUNT connections from 127.0.0.1 that send nothing, each
               replaced by a new one every 2.5 s
  keepalive    COUNT kept-alive connections from 127.0.0.1 to 127.0.0.8 (as
               many from each), each asking /api/health every 2 s without
               credentials; one that the server closes is opened again

Only loopback addresses: guessers use 127.0.1.1 and up. Prints "ready" once
the flood is under way, keeps it up until its standard input closes (or
MAX_SECONDS pass), then prints one JSON line: how the server answered."""

import asyncio
import collections
import json
import sys
import threading

MAX_SECONDS = 120
RENEW_SECONDS = 2.5
POLL_SECONDS = 2.0
KEEPALIVE_ADDRESSES = 8
HEALTH = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def guesser_address(i):
    return f"127.0.{1 + i // 250}.{1 + i % 250}"


def login_request(password):
    body = json.dumps({"username": "admin", "password": password}).encode()
    return (b"POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class Flood:
    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.seen = collections.Counter()
        self.under_way = set()
        self.ready = asyncio.Event()
        self.stop = asyncio.Event()

    def start_one(self, who):
        """Client who has made its first attempt (counted once)."""
        self.under_way.add(who)
        if len(self.under_way) >= self.count:
            self.ready.set()

    async def pause(self, seconds):
        """Waits for seconds, or until the flood stops."""
        try:
            await asyncio.wait_for(self.stop.wait(), seconds)
        except asyncio.TimeoutError:
            pass

    async def open(self, source):
        return await asyncio.open_connection("127.0.0.1", self.port, local_addr=(source, 0))

    async def login(self, source, password, who):
        """One wrong login; counts the status of the answer, or "closed"."""
        writer = None
        try:
            reader, writer = await self.open(source)
            writer.write(login_request(password))
            await writer.drain()
            self.start_one(who)
            head = await reader.readline()
            await reader.read()
            self.seen[head.split(b" ")[1].decode() if head.startswith(b"HTTP/1.1 ") else "closed"] += 1
        except OSError:
            self.start_one(who)
            self.seen["closed"] += 1
        finally:
            if writer:
                writer.close()

    async def guesser(self, i, once):
        n = 0
        while not self.stop.is_set():
            await self.login(guesser_address(i), f"guess-{i}-{n}", i)
            n += 1
            if once:
                return
            await asyncio.sleep(0.5)

    async def reconnecting(self, i, source, use):
        """Client i from source: use(reader, writer) on a connection, and a
        new connection each time the server ends one."""
        while not self.stop.is_set():
            writer = None
            try:
                reader, writer = await self.open(source)
                await use(reader, writer)
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                pass
            finally:
                if writer:
                    writer.close()
            self.start_one(i)
            if not self.stop.is_set():
                self.seen["reopened"] += 1
                await asyncio.sleep(0.05)

    async def dripper(self, i):
        async def drip(reader, writer):
            writer.write(b"POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{")
            await writer.drain()
            self.start_one(i)
            while not self.stop.is_set():
                try:
                    if await asyncio.wait_for(reader.read(4096), 0.25) == b"":
                        return
                except asyncio.TimeoutError:
                    writer.write(b" ")
                    await writer.drain()

        await self.reconnecting(i, "127.0.0.1", drip)

    async def silent(self, i):
        await asyncio.sleep(i * RENEW_SECONDS / self.count)
        while not self.stop.is_set():
            writer = None
            try:
                _, writer = await self.open("127.0.0.1")
                self.seen["opened"] += 1
            except OSError:
                self.seen["refused"] += 1
            self.start_one(i)
            await self.pause(RENEW_SECONDS)
            if writer:
                writer.close()

    async def health(self, reader, writer):
        """One /api/health on a kept-alive connection: its status, and
        whether the server keeps the connection."""
        writer.write(HEALTH)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
        lines = head.decode("latin-1").split("\r\n")
        fields = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:] if line)}
        await reader.readexactly(int(fields.get("content-length", "0")))
        return lines[0].split(" ")[1], fields.get("connection", "").lower() != "close"

    async def keepalive(self, i):
        async def poll(reader, writer):
            kept = True
            while kept and not self.stop.is_set():
                status, kept = await self.health(reader, writer)
                self.seen[status] += 1
                self.start_one(i)
                await self.pause(POLL_SECONDS)

        await asyncio.sleep(i * POLL_SECONDS / self.count)
        await self.reconnecting(i, f"127.0.0.{1 + i % KEEPALIVE_ADDRESSES}", poll)


async def main(port, mode, count):
    flood = Flood(port, count)
    loop = asyncio.get_running_loop()

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(flood.stop.set)

    threading.Thread(target=watch_stdin, daemon=True).start()
    loop.call_later(MAX_SECONDS, flood.stop.set)
    if mode in ("logins-once", "logins"):
        tasks = [flood.guesser(i, mode == "logins-once") for i in range(count)]
    elif mode == "drip":
        tasks = [flood.dripper(i) for i in range(count)]
    elif mode == "silent":
        tasks = [flood.silent(i) for i in range(count)]
    elif mode == "keepalive":
        tasks = [flood.keepalive(i) for i in range(count)]
    else:
        raise SystemExit(f"unknown mode {mode}")
    running = [asyncio.ensure_future(t) for t in tasks]

    async def announce():
        await flood.ready.wait()
        print("ready", flush=True)

    asyncio.ensure_future(announce())
    await flood.stop.wait()
    await asyncio.wait(running, timeout=10)
    print(json.dumps(dict(flood.seen)), flush=True)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), sys.argv[2], int(sys.argv[3])))

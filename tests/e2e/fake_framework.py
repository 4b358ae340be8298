"""A scripted stand-in for the host framework's SDK service (websockets 10.4).

It listens on 127.0.0.1 (port 0), takes the "auth" frame and answers it as
the plan for that connection says (auth_ok, auth_failed, nothing, or a
dropped connection), pushes scripted events, answers "action" frames with
scripted results, answers "ping" with "pong", and records every frame it got
and the close code and reason of every connection.

Each new connection takes the next Plan of the list; the last plan repeats.
The server runs its own asyncio loop on a background thread, so tests drive
it from ordinary synchronous code.

Run alone for manual checks: /usr/bin/python3 fake_framework.py [--seconds N]
"""

import asyncio
import json
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional

import websockets


@dataclass
class Plan:
    # "ok", "failed" (auth_failed with auth_message), "silent" (no answer) or
    # "drop" (close the TCP connection without a close frame).
    auth: str = "ok"
    auth_message: str = "bad token"
    # Event payloads pushed right after the auth frame, before the answer.
    events_before_auth: List[dict] = field(default_factory=list)
    # Event payloads pushed after auth_ok.
    events_after_auth: List[dict] = field(default_factory=list)
    # After auth_ok: "stay", "drop" (after drop_after seconds) or "silent"
    # (no frame at all any more, pings unanswered).
    after_auth: str = "stay"
    drop_after: float = 0.2
    # action name -> result dict ({"ok":..., "data":..., "error":...}) or a
    # function of the action frame returning one (None: no answer).
    actions: Dict[str, Any] = field(default_factory=dict)
    # Result for actions not named above; None leaves them unanswered.
    default_action: Optional[dict] = field(default_factory=lambda: {"ok": True, "data": None})
    # (action name, n): the n-th frame of that action is recorded but not
    # answered, and the TCP connection is dropped at once.
    drop_at_action: Optional[tuple] = None


@dataclass
class Delayed:
    """An action answer sent after `seconds`; later frames are not held up."""
    result: dict
    seconds: float


class Connection:
    def __init__(self, index):
        self.index = index
        self.frames: List[str] = []
        self.close_code: Optional[int] = None
        self.close_reason: Optional[str] = None
        self.closed = False
        self.ws = None
        # Delayed answers not yet sent, and the most at once, by action name.
        self.pending: Dict[str, int] = {}
        self.peak_pending: Dict[str, int] = {}

    def of_type(self, type_):
        out = []
        for f in self.frames:
            try:
                j = json.loads(f)
            except ValueError:
                continue
            if isinstance(j, dict) and j.get("type") == type_:
                out.append(j)
        return out


class FakeFramework:
    # The servers not stopped yet: a failed wait shows what they received.
    running: List["FakeFramework"] = []

    def __init__(self, plans: Optional[List[Plan]] = None, ssl_context=None):
        self.plans = plans or [Plan()]
        self._ssl = ssl_context
        self.connections: List[Connection] = []
        self._cond = threading.Condition()
        self._loop = asyncio.new_event_loop()
        self._server = None
        self._delayed = set()  # delayed answers not yet sent
        self.port = None
        started = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(started,), daemon=True)
        self._thread.start()
        if not started.wait(10):
            raise RuntimeError("fake framework did not start")
        FakeFramework.running.append(self)

    # ---- control, from any thread ----

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/ws"

    def tls_url(self, host="localhost"):
        return f"wss://{host}:{self.port}/ws"

    def _wait(self, predicate: Callable[[], bool], timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"fake framework: no {what} within {timeout}s; frames: {self.all_frames()}")
                self._cond.wait(min(left, 0.1))

    def wait_connections(self, n, timeout=30.0):
        self._wait(lambda: len(self.connections) >= n, timeout, f"{n} connection(s)")
        return self.connections[n - 1]

    def wait_closed(self, conn: Connection, timeout=30.0):
        self._wait(lambda: conn.closed, timeout, f"close of connection {conn.index}")

    def all_frames(self):
        return [f for c in self.connections for f in c.frames]

    def push(self, payload: dict, conn: Optional[Connection] = None):
        """Sends one event frame with this payload on the newest connection."""
        self.send(json.dumps({"type": "event", "data": payload}, ensure_ascii=False), conn)

    def send(self, text: str, conn: Optional[Connection] = None):
        conn = conn or self.connections[-1]
        fut = asyncio.run_coroutine_threadsafe(conn.ws.send(text), self._loop)
        fut.result(5)

    def stop(self):
        if self in FakeFramework.running:
            FakeFramework.running.remove(self)

        async def shutdown():
            for task in list(self._delayed):
                task.cancel()
            self._server.close()
            await self._server.wait_closed()

        try:
            asyncio.run_coroutine_threadsafe(shutdown(), self._loop).result(5)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(5)

    # ---- the server ----

    def _run(self, started):
        asyncio.set_event_loop(self._loop)

        async def start():
            # No keepalive pings of its own: "silent" must mean silent.
            self._server = await websockets.serve(self._handle, "127.0.0.1", 0, ping_interval=None,
                                                  max_size=8 * 1024 * 1024, ssl=self._ssl)
            self.port = self._server.sockets[0].getsockname()[1]

        self._loop.run_until_complete(start())
        started.set()
        self._loop.run_forever()

    def _notify(self):
        with self._cond:
            self._cond.notify_all()

    def _answer_later(self, ws, conn, frame, delayed):
        name = frame.get("action")
        with self._cond:
            conn.pending[name] = conn.pending.get(name, 0) + 1
            conn.peak_pending[name] = max(conn.peak_pending.get(name, 0), conn.pending[name])

        async def answer():
            try:
                await asyncio.sleep(delayed.seconds)
                reply = {"type": "action_result", "id": frame.get("id"), **delayed.result}
                await ws.send(json.dumps(reply, ensure_ascii=False))
            except websockets.ConnectionClosed:
                pass
            finally:
                with self._cond:
                    conn.pending[name] -= 1
                    self._cond.notify_all()

        task = asyncio.ensure_future(answer())
        self._delayed.add(task)
        task.add_done_callback(self._delayed.discard)

    async def _handle(self, ws, *_):
        with self._cond:
            conn = Connection(len(self.connections) + 1)
            conn.ws = ws
            plan = self.plans[min(len(self.connections), len(self.plans) - 1)]
            self.connections.append(conn)
            self._cond.notify_all()
        authed = False
        silent = False
        try:
            async for msg in ws:
                text = msg if isinstance(msg, str) else msg.decode("utf-8", "replace")
                with self._cond:
                    conn.frames.append(text)
                    self._cond.notify_all()
                try:
                    frame = json.loads(text)
                except ValueError:
                    continue
                if not isinstance(frame, dict):
                    continue
                kind = frame.get("type")
                if silent:
                    continue
                if kind == "auth" and not authed:
                    for p in plan.events_before_auth:
                        await ws.send(json.dumps({"type": "event", "data": p}, ensure_ascii=False))
                    if plan.auth == "failed":
                        await ws.send(json.dumps({"type": "auth_failed", "message": plan.auth_message},
                                                 ensure_ascii=False))
                    elif plan.auth == "silent":
                        silent = True
                    elif plan.auth == "drop":
                        ws.transport.abort()
                        break
                    else:
                        authed = True
                        await ws.send('{"type":"auth_ok"}')
                        for p in plan.events_after_auth:
                            await ws.send(json.dumps({"type": "event", "data": p}, ensure_ascii=False))
                        if plan.after_auth == "drop":
                            asyncio.get_running_loop().call_later(plan.drop_after, ws.transport.abort)
                        elif plan.after_auth == "silent":
                            silent = True
                elif kind == "ping":
                    await ws.send('{"type":"pong"}')
                elif kind == "action":
                    if plan.drop_at_action and frame.get("action") == plan.drop_at_action[0]:
                        seen = sum(1 for f in conn.frames if f'"{plan.drop_at_action[0]}"' in f)
                        if seen == plan.drop_at_action[1]:
                            ws.transport.abort()
                            break
                    result = plan.actions.get(frame.get("action"), plan.default_action)
                    if callable(result):
                        result = result(frame)
                    if isinstance(result, Delayed):
                        self._answer_later(ws, conn, frame, result)
                    elif result is not None:
                        reply = {"type": "action_result", "id": frame.get("id"), **result}
                        await ws.send(json.dumps(reply, ensure_ascii=False))
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._cond:
                conn.close_code = ws.close_code
                conn.close_reason = ws.close_reason
                conn.closed = True
                self._cond.notify_all()


def accounts_and_groups(bots: Dict[str, List[tuple]]) -> Dict[str, Any]:
    """Actions answering get_bot_list and get_group_list for the given bots:
    {self_id: [(group_id, group_name, member_count), ...]} (online bots)."""

    def bot_list(_frame):
        return {"ok": True, "data": [{"self_id": int(b), "nickname": "bot" + b, "status": "1"} for b in bots]}

    def group_list(frame):
        self_id = str((frame.get("params") or frame.get("data") or {}).get("self_id", ""))
        groups = bots.get(self_id, [])
        return {"ok": True, "data": [{"group_id": int(g), "group_name": n, "member_count": c} for g, n, c in groups]}

    return {"get_bot_list": bot_list, "get_group_list": group_list}


def refuse_then_ok(times: int, message: str, data: Any = None):
    """An action answer that refuses the first `times` calls with `message`
    (a QQ error text such as one carrying 120161001), then succeeds."""
    left = [times]

    def answer(_frame):
        if left[0] > 0:
            left[0] -= 1
            return {"ok": False, "error": message}
        return {"ok": True, "data": data}

    return answer


def group_notifications(*entries: dict) -> Dict[str, Any]:
    """The answer of get_group_system_notifications listing the entries."""
    return {"ok": True, "data": list(entries)}


def main():
    import argparse

    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=3600, help="how long to serve")
    args = ap.parse_args()
    fake = FakeFramework()
    print(fake.url, flush=True)
    try:
        time.sleep(args.seconds)
    except KeyboardInterrupt:
        pass
    finally:
        fake.stop()
        for c in fake.connections:
            print(f"connection {c.index}: close={c.close_code} {c.close_reason!r} frames={len(c.frames)}")


if __name__ == "__main__":
    main()

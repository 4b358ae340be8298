"""A flood into a group whose event shard is held, in the running program:
the queue-full warnings go out a line a second at most, and their dropped=
counts add up to the events_dropped the console shows, without a later
event to carry the last count, and at the stop.

The shard is held by a command of another group of the same shard, whose
answer the fake framework keeps until the test releases it (as in
test_lane_flood.py). An event's handling has 20 s, so a hold lasts that
long at most: each part of the flood holds the shard anew, only while its
drops are counted, whatever the machine's speed."""

from conftest import eventually, group_message
from test_lane_flood import assert_paced, stability, start, warnings
from test_qr_isolation import BOT, GROUP, MEMBER, OWNER, shard

QUEUE = 128  # messages an event shard's regular queue holds
FLOOD = 400
MORE = 50  # the drops just before the stop


def logged(run):
    return sum(count for _, _, count in warnings(run, "queue"))


def hold(fw, same_shard, name):
    """Holds the shard: its worker waits for the answer to the other group's
    command until the test releases it."""
    fw.hold(same_shard)
    answers = fw.count("answer", same_shard)
    fw.fake.push(group_message(BOT, same_shard, name, "禁言列表", OWNER, "owner"))
    eventually(lambda: fw.count("answer", same_shard) > answers, what="the shard's worker held")


def test_every_drop_of_a_flood_on_a_held_shard_is_counted_in_the_warnings(program, workdir, make_fake):
    same_shard = next(g for g in range(30001, 31000) if shard(BOT, g) == shard(BOT, GROUP))
    fw, run, api = start(program, workdir, make_fake, {GROUP: None, same_shard: None}, [same_shard])

    hold(fw, same_shard, "hold")
    for i in range(FLOOD):
        fw.fake.push(group_message(BOT, GROUP, f"m-{i}", f"大家好 {i}", MEMBER))
    eventually(lambda: stability(api)["events_dropped"] >= FLOOD - QUEUE, what="the flood beyond the queue dropped")
    dropped = stability(api)["events_dropped"]
    assert dropped == FLOOD - QUEUE, stability(api)
    fw.release(same_shard)
    # Nothing more comes: the count held back goes out on its own, within
    # a second or two of the first line.
    eventually(lambda: logged(run) == dropped, timeout=10,
               what=f"the warnings' counts adding up to {dropped} (they say {logged(run)})")
    lines = warnings(run, "queue")
    assert all(group == str(GROUP) for _, group, _ in lines), lines
    assert len(lines) >= 2 and lines[0][2] == 1, lines
    assert_paced(lines, "queue")

    # Drops just before the stop are written at the stop at the latest, in
    # a last line that waits for no interval: the queue, empty again, is
    # filled behind a new hold, and more come.
    eventually(lambda: stability(api)["event_queue_depth"] == 0, what="the queue taken")
    hold(fw, same_shard, "hold again")
    for i in range(QUEUE):
        fw.fake.push(group_message(BOT, GROUP, f"q-{i}", f"又来了 {i}", MEMBER))
    for i in range(MORE):
        fw.fake.push(group_message(BOT, GROUP, f"n-{i}", f"再见 {i}", MEMBER))
    eventually(lambda: stability(api)["events_dropped"] >= dropped + MORE, what="the later messages dropped")
    dropped = stability(api)["events_dropped"]
    assert dropped == FLOOD - QUEUE + MORE, stability(api)
    fw.release(same_shard)
    run.signal()
    assert run.wait() == 0
    assert logged(run) == dropped, warnings(run, "queue")

#!/usr/bin/env python3
"""A Kavex team in Python: copy this folder to start your own.

    python3 bots/python/team.py --server localhost:5000 --side home             # 11 players
    python3 bots/python/team.py --side away --numbers 1,7,9                     # three players
    python3 bots/python/team.py --side both                                     # 22 players

One process plays the given players, each on a gRPC connection of its own
(the server tells players apart by their connection, and a player's orders
must travel on the connection it joined on). For every player it joins the
team, reads the stream of snapshots and answers each LISTENING snapshot with
the orders that strategy.decide() gives. It runs on Debian's python3-grpcio
and python3-protobuf; the message modules (server_pb2.py, physics_pb2.py,
server_pb2_grpc.py) are generated into this folder by the build (README.md).

Set KAVEX_BOT_TIMINGS to a file name to have every answered turn's time,
from the snapshot's arrival to the server's answer to SendOrders, written
there when the team ends (the benchmark reads it).
"""
import argparse
import asyncio
import logging
import os
import sys
import time

import grpc

import physics_pb2
import server_pb2
import server_pb2_grpc
import strategy

# A channel of its own per player: without it gRPC shares one connection
# between the channels to the same server.
CHANNEL_OPTIONS = [("grpc.use_local_subchannel_pool", 1)]
PROTOCOL_VERSION = "0.0.1"
SIDES = {"home": [strategy.HOME], "away": [strategy.AWAY], "both": [strategy.HOME, strategy.AWAY]}

log = logging.getLogger("team")


def parse_numbers(text):
    """"1-11", "7", "1,4,7" or "2-5,9" -> [numbers]."""
    numbers = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        for n in range(int(first), int(last or first) + 1):
            if not 1 <= n <= 11:
                raise ValueError("shirt numbers go from 1 to 11")
            numbers.append(n)
    return numbers


class Player:
    """One player: its connection, its stream of snapshots, its answers."""

    def __init__(self, address, side, number, token, timings):
        self.address, self.side, self.number, self.token = address, side, number, token
        self.name = "%s-%d" % (server_pb2.Team.Side.Name(side), number)
        self.timings = timings
        self.latest = None  # (snapshot, arrival) not answered yet
        self.fresh = asyncio.Event()

    async def play(self):
        async with grpc.aio.insecure_channel(self.address, options=CHANNEL_OPTIONS) as channel:
            stub = server_pb2_grpc.GameStub(channel)
            x, y = strategy.starting_position(self.side, self.number)
            request = server_pb2.JoinRequest(token=self.token, protocol_version=PROTOCOL_VERSION,
                                             team_side=self.side, number=self.number,
                                             init_position=physics_pb2.Point(x=x, y=y))
            # wait_for_ready: the call waits for the connection to be made.
            stream = stub.JoinATeam(request, wait_for_ready=True)
            answering = asyncio.create_task(self.answer(stub))
            try:
                # Read the stream and nothing else: a reader that falls behind
                # gets old snapshots, and one that stops reading is dropped.
                async for snapshot in stream:
                    if snapshot.state == server_pb2.GameSnapshot.LISTENING:
                        self.latest = (snapshot, time.monotonic_ns())
                        self.fresh.set()
                log.info("%s: the match is over for us", self.name)
                return True
            except grpc.aio.AioRpcError as e:
                log.error("%s: %s: %s", self.name, e.code().name, e.details())
                return False
            finally:
                answering.cancel()

    async def answer(self, stub):
        """Answers the newest snapshot each time one comes; a snapshot that a
        newer one replaced before its turn came is skipped (its turn is
        over). The answer goes out without waiting for the one before."""
        sending = set()
        while True:
            await self.fresh.wait()
            # Let the reader take the snapshots already received first: after
            # a slow turn only the newest is worth an answer.
            await asyncio.sleep(0)
            self.fresh.clear()
            snapshot, arrival = self.latest
            orders, debug = strategy.decide(snapshot, self.side, self.number)
            order_set = server_pb2.OrderSet(turn=snapshot.turn, orders=orders, debug_message=debug)
            task = asyncio.create_task(self.send(stub, order_set, arrival))
            sending.add(task)
            task.add_done_callback(sending.discard)

    async def send(self, stub, order_set, arrival):
        try:
            response = await stub.SendOrders(order_set, timeout=5)
        except grpc.aio.AioRpcError as e:
            log.warning("%s: turn %d: SendOrders failed: %s", self.name, order_set.turn, e.code().name)
            return
        if self.timings is not None:
            self.timings.append(time.monotonic_ns() - arrival)
        if response.code != server_pb2.OrderResponse.SUCCESS:
            log.warning("%s: turn %d: %s", self.name, order_set.turn,
                        server_pb2.OrderResponse.StatusCode.Name(response.code))


async def main():
    parser = argparse.ArgumentParser(description="A Kavex team in Python")
    parser.add_argument("--server", default="localhost:5000", help="gRPC address of the match server")
    parser.add_argument("--side", default="home", choices=SIDES, help="the team to play: home, away or both")
    parser.add_argument("--numbers", default="1-11", help="shirt numbers to play: 1-11, or a list such as 1,4,7")
    parser.add_argument("--token", default="", help="access token sent by every player")
    parser.add_argument("--verbose", action="store_true", help="log every turn's problems and more")
    args = parser.parse_args()
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.INFO,
                        format="%(asctime)s %(levelname)s %(message)s")
    try:
        numbers = parse_numbers(args.numbers)
    except ValueError as e:
        parser.error("bad --numbers %r: %s" % (args.numbers, e))

    timings_file = os.environ.get("KAVEX_BOT_TIMINGS")
    timings = [] if timings_file else None
    players = [Player(args.server, side, n, args.token, timings) for side in SIDES[args.side] for n in numbers]
    results = await asyncio.gather(*(p.play() for p in players))
    if timings_file:
        with open(timings_file, "w") as out:
            out.writelines("%d\n" % t for t in timings)
    return 0 if all(results) else 1


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main()))
    except KeyboardInterrupt:
        sys.exit(130)

#!/usr/bin/env node
// A Kavex team in Node.js: copy this folder to start your own.
//
//   node bots/node/team.js --server localhost:5000 --side home          # 11 players
//   node bots/node/team.js --side away --numbers 1,7,9                  # three players
//   node bots/node/team.js --side both                                  # 22 players
//
// One process plays the given players, each on a gRPC connection of its own
// (the server tells players apart by their connection, and a player's orders
// must travel on the connection it joined on). For every player it joins the
// team, reads the stream of snapshots and answers each LISTENING snapshot
// with the orders that strategy.decide() gives. It uses @grpc/grpc-js and
// @grpc/proto-loader (npm ci in this folder), and reads the protocol from the
// repository's proto/ folder (or KAVEX_PROTO_DIR).
//
// Set KAVEX_BOT_TIMINGS to a file name to have every answered turn's time,
// from the snapshot's arrival to the server's answer to SendOrders, written
// there when the team ends (the benchmark reads it).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const strategy = require('./strategy');

const PROTO_DIR = process.env.KAVEX_PROTO_DIR || path.resolve(__dirname, '..', '..', 'proto');
const PROTOCOL_VERSION = '0.0.1';
const SIDES = { home: ['HOME'], away: ['AWAY'], both: ['HOME', 'AWAY'] };
// A connection of its own per player: without it grpc-js shares one
// connection between the clients of the same server.
const CHANNEL_OPTIONS = { 'grpc.use_local_subchannel_pool': 1 };

// "1-11", "7", "1,4,7" or "2-5,9" -> [numbers].
function parseNumbers(text) {
  const numbers = [];
  for (const part of text.split(',')) {
    const [first, last = first] = part.split('-');
    if (!/^\d+$/.test(first) || !/^\d+$/.test(last)) throw new Error(`not a number or a range: '${part}'`);
    for (let n = Number(first); n <= Number(last); n++) {
      if (n < 1 || n > 11) throw new Error('shirt numbers go from 1 to 11');
      numbers.push(n);
    }
  }
  return numbers;
}

function loadGameService() {
  const definition = protoLoader.loadSync(path.join(PROTO_DIR, 'server.proto'), {
    includeDirs: [PROTO_DIR],
    keepCase: true, // field names as in the .proto files: team_side, init_position
    enums: String, // enums by name: 'LISTENING', 'HOME'
    longs: Number,
    defaults: true, // absent fields read as their zero value (HOME is 0 and never sent)
    oneofs: true,
  });
  return grpc.loadPackageDefinition(definition).kavex.Game;
}

function log(level, message) {
  process.stderr.write(`${new Date().toISOString()} ${level} ${message}\n`);
}

// One player: its connection, its stream of snapshots, its answers. Resolves
// with true when the match ended for it, false when it could not play.
function play(Game, address, side, number, token, timings) {
  const name = `${side}-${number}`;
  const client = new Game(address, grpc.credentials.createInsecure(), CHANNEL_OPTIONS);
  let latest = null; // { snapshot, arrival } not answered yet
  let scheduled = false;
  let over = false; // the stream has ended: nothing more to answer

  // Answers the newest snapshot. It runs once the snapshots received together
  // have all been read (setImmediate), so after a slow turn the older ones
  // are skipped: their turns are over.
  function answer() {
    scheduled = false;
    if (over) return;
    const { snapshot, arrival } = latest;
    latest = null;
    const { orders, debug } = strategy.decide(snapshot, side, number);
    const orderSet = { turn: snapshot.turn, orders, debug_message: debug };
    client.SendOrders(orderSet, { deadline: Date.now() + 5000 }, (err, response) => {
      if (err) {
        log('WARN', `${name}: turn ${snapshot.turn}: SendOrders failed: ${err.details || err.message}`);
        return;
      }
      if (timings) timings.push(process.hrtime.bigint() - arrival);
      if (response.code !== 'SUCCESS') log('WARN', `${name}: turn ${snapshot.turn}: ${response.code}`);
    });
  }

  return new Promise((resolve) => {
    client.waitForReady(Date.now() + 3000, (err) => {
      if (err) {
        log('ERROR', `${name}: cannot reach ${address}: ${err.message}`);
        client.close();
        resolve(false);
        return;
      }
      const [x, y] = strategy.startingPosition(side, number);
      const stream = client.JoinATeam({
        token,
        protocol_version: PROTOCOL_VERSION,
        team_side: side,
        number,
        init_position: { x, y },
      });
      // Read the stream and nothing else: a reader that falls behind gets old
      // snapshots, and one that stops reading is dropped.
      stream.on('data', (snapshot) => {
        if (snapshot.state !== 'LISTENING') return;
        latest = { snapshot, arrival: process.hrtime.bigint() };
        if (!scheduled) {
          scheduled = true;
          setImmediate(answer);
        }
      });
      stream.on('error', (err) => {
        over = true;
        log('ERROR', `${name}: ${grpc.status[err.code]}: ${err.details}`);
        client.close();
        resolve(false);
      });
      stream.on('end', () => {
        over = true;
        log('INFO', `${name}: the match is over for us`);
        client.close();
        resolve(true);
      });
    });
  });
}

async function main() {
  const { values } = parseArgs({
    options: {
      server: { type: 'string', default: 'localhost:5000' },
      side: { type: 'string', default: 'home' },
      numbers: { type: 'string', default: '1-11' },
      token: { type: 'string', default: '' },
      help: { type: 'boolean', default: false },
    },
  });
  if (values.help) {
    process.stdout.write(
      'usage: node team.js [--server host:port] [--side home|away|both] [--numbers 1-11] [--token T]\n',
    );
    return 0;
  }
  if (!SIDES[values.side]) throw new Error(`--side must be home, away or both, not '${values.side}'`);
  const numbers = parseNumbers(values.numbers);
  const Game = loadGameService();
  const timingsFile = process.env.KAVEX_BOT_TIMINGS;
  const timings = timingsFile ? [] : null;
  const players = [];
  for (const side of SIDES[values.side]) {
    for (const number of numbers) players.push(play(Game, values.server, side, number, values.token, timings));
  }
  const results = await Promise.all(players);
  if (timingsFile) fs.writeFileSync(timingsFile, timings.map((t) => `${t}\n`).join(''));
  return results.every(Boolean) ? 0 : 1;
}

if (require.main === module) {
  main().then(
    (status) => process.exit(status),
    (err) => {
      log('ERROR', err.message);
      process.exit(2);
    },
  );
}

module.exports = { parseNumbers };

#!/usr/bin/env node
// Prints the events that kestrelix-translator publishes, one line each.
//
// Connects to the service's Unix socket, where every frame is a 4-byte
// little-endian payload length followed by that many bytes of JSON, and prints
// a summary line per event on standard output. Connection news goes to
// standard error. When the service goes away (a restart, a stop) it connects
// again every second; events published while it was away are not seen.
//
//   node subscriber.js --socket /run/kestrelix-translator/events.sock
//   node subscriber.js --socket events.sock --count 100 --collection app.example.feed.post
//
// --collection (repeatable) keeps only the commit events of those collections;
// identity and account events always pass, as with the service's own filter.
'use strict';

const net = require('node:net');
const { parseArgs } = require('node:util');

const RETRY_MS = 1000;

function usage(message) {
  if (message) console.error(message);
  console.error('usage: subscriber.js --socket PATH [--count N] [--collection NAME]...');
  process.exit(2);
}

let args;
try {
  ({ values: args } = parseArgs({
    options: {
      socket: { type: 'string' },
      count: { type: 'string', default: '0' },
      collection: { type: 'string', multiple: true, default: [] },
    },
  }));
} catch (err) {
  usage(err.message);
}
if (!args.socket || !/^\d+$/.test(args.count)) usage();
const count = Number(args.count);
const collections = new Set(args.collection);
// Leave quietly when the reader of standard output goes away (| head).
process.stdout.on('error', () => process.exit(0));

function summary(event) {
  const { kind, did } = event;
  const body = event[kind] ?? {};
  if (kind === 'commit') {
    return `commit ${body.operation} ${body.collection}/${body.rkey} ${did}`;
  }
  let line = `${kind} ${did}`;
  if ('seq' in body) line += ` seq=${body.seq}`;
  if ('handle' in body) line += ` handle=${body.handle}`;
  if ('active' in body) line += ` active=${body.active}`;
  if ('status' in body) line += ` status=${body.status}`;
  return line;
}

let printed = 0;

// Returns false once --count events are printed.
function onPayload(payload) {
  let event;
  try {
    event = JSON.parse(payload.toString('utf8'));
  } catch (err) {
    console.error(`skipping a payload that is not JSON: ${err.message}`);
    return true;
  }
  if (collections.size > 0 && event.kind === 'commit' && !collections.has(event.commit.collection)) {
    return true;
  }
  process.stdout.write(summary(event) + '\n');
  printed += 1;
  return printed !== count;
}

function connect() {
  const sock = net.createConnection(args.socket);
  // Bytes received but not yet a whole frame: data events split frames anywhere.
  let pending = Buffer.alloc(0);
  let done = false;
  let reason = 'the service closed the connection';

  sock.on('connect', () => console.error(`connected to ${args.socket}`));
  sock.on('data', (chunk) => {
    pending = pending.length === 0 ? chunk : Buffer.concat([pending, chunk]);
    let offset = 0;
    while (!done && pending.length - offset >= 4) {
      const end = offset + 4 + pending.readUInt32LE(offset);
      if (pending.length < end) break;
      done = !onPayload(pending.subarray(offset + 4, end));
      offset = end;
    }
    pending = pending.subarray(offset);
    if (done) sock.destroy();
  });
  sock.on('error', (err) => {
    reason = `${args.socket}: ${err.message}`;
  });
  sock.on('close', () => {
    if (done) return;
    console.error(`${reason}; retrying in ${RETRY_MS / 1000} s`);
    setTimeout(connect, RETRY_MS);
  });
}

connect();

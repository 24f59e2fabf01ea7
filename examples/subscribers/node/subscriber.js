#!/usr/bin/env node
// Prints the events that kestrelix-translator publishes, one line each.
//
// Connects to one of the service's Unix sockets, where every frame is a 4-byte
// little-endian payload length followed by that many bytes of JSON, and prints
// a summary line per event on standard output. Connection news goes to
// standard error. When the service goes away (a restart, a stop) it connects
// again every second; events published while it was away are not seen.
//
//   node subscriber.js --socket /run/kestrelix-translator/events.sock
//   node subscriber.js --socket events.sock --count 100 --collection app.example.feed.post
//   node subscriber.js --subscribe-socket subscribe.sock --collection 'app.example.feed.*' --did did:example:alice
//
// --collection (repeatable) keeps only the commit events of those collections;
// identity and account events always pass, as with the service's own filter.
// On the events socket (--socket) the subscriber filters for itself and a
// collection is an exact name. On the subscribe socket (--subscribe-socket) it
// writes a request instead, in the same framing, and the service filters: a
// collection ending in ".*" is then a prefix of whole segments, and --did
// (repeatable) keeps only the events of those accounts. The service answers
// each request before any event; a refusal is printed and ends the program
// with status 3, without connecting again.
'use strict';

const net = require('node:net');
const { parseArgs } = require('node:util');

const RETRY_MS = 1000;
const EXIT_REFUSED = 3;

function usage(message) {
  if (message) console.error(message);
  console.error('usage: subscriber.js (--socket PATH | --subscribe-socket PATH) [--count N] ' +
                '[--collection NAME]... [--did DID]...');
  process.exit(2);
}

let args;
try {
  ({ values: args } = parseArgs({
    options: {
      socket: { type: 'string' },
      'subscribe-socket': { type: 'string' },
      count: { type: 'string', default: '0' },
      collection: { type: 'string', multiple: true, default: [] },
      did: { type: 'string', multiple: true, default: [] },
    },
  }));
} catch (err) {
  usage(err.message);
}
const subscribe = args['subscribe-socket'] !== undefined;
if ((args.socket !== undefined) === subscribe) {
  usage('give exactly one of --socket and --subscribe-socket');
}
if (args.did.length > 0 && !subscribe) usage('--did needs --subscribe-socket');
if (!/^\d+$/.test(args.count)) usage();
const path = subscribe ? args['subscribe-socket'] : args.socket;
const count = Number(args.count);
// On the subscribe socket the service applies the filters.
const collections = new Set(subscribe ? [] : args.collection);

// The subscribe socket's request, as a frame: a member for each filter given,
// none for one not given (which the service takes as "everything").
function requestFrame() {
  const members = {};
  if (args.collection.length > 0) members.collections = args.collection;
  if (args.did.length > 0) members.dids = args.did;
  const payload = Buffer.from(JSON.stringify(members), 'utf8');
  const header = Buffer.alloc(4);
  header.writeUInt32LE(payload.length);
  return Buffer.concat([header, payload]);
}

// The refusal's reason, member (when named) and message, on one line.
function refusal(answer) {
  let line = `request ${answer.request ?? '?'} refused: ${answer.reason ?? 'no reason given'}`;
  if ('member' in answer) line += ` (member ${answer.member})`;
  if ('message' in answer) line += `: ${answer.message}`;
  return line;
}

// Reports one of the service's own frames on standard error: an answer to the
// request or a notice. A refusal ends the program.
function onControl(answer) {
  if (answer.control === 'accepted') {
    console.error(`request ${answer.request ?? '?'} accepted`);
  } else if (answer.control === 'refused') {
    console.error(refusal(answer));
    process.exit(EXIT_REFUSED);
  } else if (answer.control === 'lagged') {
    console.error(`lagged: the service dropped ${answer.missed ?? '?'} events`);
  } else {
    console.error(`skipping a control frame of unknown kind ${JSON.stringify(answer.control)}`);
  }
}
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
  if (subscribe && 'control' in event) {
    onControl(event);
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
  const sock = net.createConnection(path);
  // Bytes received but not yet a whole frame: data events split frames anywhere.
  let pending = Buffer.alloc(0);
  let done = false;
  let reason = 'the service closed the connection';

  sock.on('connect', () => {
    console.error(`connected to ${path}`);
    if (subscribe) sock.write(requestFrame());
  });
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
    reason = `${path}: ${err.message}`;
  });
  sock.on('close', () => {
    if (done) return;
    console.error(`${reason}; retrying in ${RETRY_MS / 1000} s`);
    setTimeout(connect, RETRY_MS);
  });
}

connect();

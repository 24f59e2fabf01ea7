#!/usr/bin/env node
// Prints the events that kestrelix-translator publishes, one line each.
//
// Connects to one of the service's Unix sockets, where every frame is a 4-byte
// little-endian payload length followed by that many bytes of JSON, and prints
// a summary line per event on standard output. Connection news goes to
// standard error. When the service goes away (a restart, a stop) it connects
// again every second; events published while it was away are not seen, unless
// it keeps a position (--state-file, --since: below).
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
//
// With the service's event log on, --state-file PATH (subscribe socket only)
// keeps the subscriber's position in a file: the token TIME_US:COUNT of the
// last event printed, written through a temporary file and a rename, at most
// once a second while events come, when a connection ends and at exit. A
// start, and every reconnection, asks the service to resume from that
// position, so a restart of the service or of the subscriber loses nothing.
// The position saved is that of the last line standard output has taken, never
// more: a subscriber that is killed prints again the events after its last
// save (at most about a second's worth), and nothing is missing. --since
// TIME_US starts in the past (every event of the messages after that time)
// when there is no position yet.
//
//   node subscriber.js --subscribe-socket subscribe.sock --state-file position --since 0
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const { parseArgs } = require('node:util');

const RETRY_MS = 1000;
const SAVE_MS = 1000;
const EXIT_REFUSED = 3;

function usage(message) {
  if (message) console.error(message);
  console.error('usage: subscriber.js (--socket PATH | --subscribe-socket PATH) [--count N] ' +
                '[--collection NAME]... [--did DID]... [--state-file PATH] [--since TIME_US]');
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
      'state-file': { type: 'string' },
      since: { type: 'string' },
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
const statePath = args['state-file'];
if (statePath !== undefined && !subscribe) usage('--state-file needs --subscribe-socket');
if (args.since !== undefined && !subscribe) usage('--since needs --subscribe-socket');
if (args.since !== undefined && !(/^\d+$/.test(args.since) && Number.isSafeInteger(Number(args.since)))) {
  usage('--since takes a time_us');
}
const path = subscribe ? args['subscribe-socket'] : args.socket;
const count = Number(args.count);
// On the subscribe socket the service applies the filters.
const collections = new Set(subscribe ? [] : args.collection);

// Where the subscriber stands in the stream: the time_us of the last event it
// printed and how many events of that time it printed (the events of one
// message share a time_us, and messages have increasing ones). Its token,
// TIME_US:COUNT, is what a request's `resume` takes. Kept only with
// --state-file or --since; otherwise every connection starts at the live end.
const position = (statePath !== undefined || args.since !== undefined) ? {
  printed: null,  // [time_us, count] of the last event written
  flushed: null,  // the same, of the last event standard output has taken
  saved: null,    // the token in the state file
  // Where to start while no event has been printed: a `since` or `resume`
  // member, or null for the live end.
  start: args.since === undefined ? null : { since: Number(args.since) },
} : null;

// The token in the state file, null when there is none yet.
function loadToken() {
  let text;
  try {
    text = fs.readFileSync(statePath, 'utf8').trim();
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    usage(`${statePath}: ${err.message}`);
  }
  if (text === '') return null;
  if (!/^[0-9]+:[0-9]+$/.test(text)) {
    usage(`${statePath} does not hold a position (TIME_US:COUNT): ${JSON.stringify(text.slice(0, 80))}`);
  }
  return text;
}

if (statePath !== undefined) {
  const token = loadToken();
  if (token !== null) {
    const [timeUs, count] = token.split(':').map(Number);
    position.printed = position.flushed = [timeUs, count];
    position.saved = token;
  }
}

// The start member of the next connection's request. A subscriber that starts
// at the live end and has printed nothing when it connects again asks for the
// messages from its first connection on, not for the new live end.
function requestStart() {
  if (position.printed !== null) return { resume: position.printed.join(':') };
  if (position.start === null) {
    position.start = { since: Date.now() * 1000 - 1 };
    return null;
  }
  return position.start;
}

// Writes the token of what standard output has taken to the state file when
// it changed: a temporary file renamed over the state file, so that a reader
// sees the old token or the new. Synchronous, so that it also runs at exit.
function savePosition() {
  if (statePath === undefined || position.flushed === null) return;
  const token = position.flushed.join(':');
  if (token === position.saved) return;
  const temporary = statePath + '.tmp';
  try {
    const fd = fs.openSync(temporary, 'w');
    try {
      fs.writeSync(fd, token + '\n');
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, statePath);
    position.saved = token;
  } catch (err) {
    console.error(`cannot save the position: ${err.message}`);
  }
}

if (statePath !== undefined) {
  // Once a second while running (an idle timer does not keep the program
  // alive), and at exit however it ends.
  setInterval(savePosition, SAVE_MS).unref();
  process.on('exit', savePosition);
  process.on('SIGINT', () => process.exit(130));
  process.on('SIGTERM', () => process.exit(143));
}

// The subscribe socket's request, as a frame: a member for each filter given,
// none for one not given (which the service takes as "everything"), and where
// to start (none: the live end).
function requestFrame() {
  const members = {};
  if (args.collection.length > 0) members.collections = args.collection;
  if (args.did.length > 0) members.dids = args.did;
  if (position !== null) Object.assign(members, requestStart());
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
  } else if (answer.control === 'gap') {
    console.error(`gap: events of messages after time_us ${answer.after_us ?? '?'} and before ` +
                  `${answer.before_us ?? '?'} may be missing`);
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
  if (position !== null && typeof event.time_us === 'number') {
    const last = position.printed;
    const now = last !== null && last[0] === event.time_us ? [last[0], last[1] + 1] : [event.time_us, 1];
    position.printed = now;
    // The callback runs once standard output has taken the line (writes to a
    // pipe may be queued), in the order of the writes.
    process.stdout.write(summary(event) + '\n', (err) => {
      if (!err) position.flushed = now;
    });
  } else {
    process.stdout.write(summary(event) + '\n');
  }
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
    if (position !== null) savePosition();
    if (done) return;
    console.error(`${reason}; retrying in ${RETRY_MS / 1000} s`);
    setTimeout(connect, RETRY_MS);
  });
}

connect();

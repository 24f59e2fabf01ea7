#!/usr/bin/env node
// The translator's per-message work on a JavaScript codec stack, for a
// throughput comparison with kestrelix-bench's "decode+encode" figure: read a
// capture (records of a 4-byte little-endian length and one message), decode
// each message's CBOR header {op, t} and body, walk a commit's CAR into a Map
// of its blocks, decode the record of every create and update, build the
// events in the service's JSON shape and JSON.stringify each one. On ordinary
// records its output is the service's, byte for byte, but for time_us (see
// --dump).
//
//   node decode.mjs CAPTURE [--stack cborx|ipld] [--iterations N] [--warmup N] [--json]
//   node decode.mjs CAPTURE [--stack cborx|ipld] --dump    # the events of one pass, one per line
//
// Stacks:
//   cborx  cbor-x's Decoder with a tag-42 extension that makes multiformats CIDs,
//          a hand-written CAR walk into a Map keyed by each CID's bytes as a
//          binary string, CID text from multiformats for the events only.
//          (Keying that Map by CID text instead costs a base32 text for every
//          tree node and made this stack about three times slower.)
//   ipld   @ipld/dag-cbor (cborg's decodeFirst with dag-cbor's options for the
//          header and body pair), @ipld/car's CarBufferReader, its blocks in a
//          Map keyed by CID text, as a program built on these libraries would.
//
// Known differences from the service's text, none of which occur in ordinary
// records: floats are written the JavaScript way (1 rather than 1.0),
// integers beyond 2^53 lose precision, object keys are sorted by UTF-16 code
// units (byte order for every key below U+E000) and JavaScript puts keys that
// look like array indexes first.
import { readFileSync } from 'node:fs';
import { Buffer } from 'node:buffer';
import { argv, exit, stdout, stderr } from 'node:process';
import { CID } from 'multiformats/cid';

// Every event of a frame carries the same receive time; a constant, as in
// kestrelix-bench.
const TIME_US = 1741000000000000;

function usage(message) {
  if (message) stderr.write(`decode.mjs: ${message}\n`);
  stderr.write(
    'usage: node decode.mjs CAPTURE [--stack cborx|ipld] [--iterations N] [--warmup N] [--json] [--dump]\n',
  );
  exit(2);
}

function parseArgs(args) {
  const opts = { capture: null, stack: 'cborx', iterations: 10, warmup: 3, json: false, dump: false };
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    const value = () => {
      if (i + 1 >= args.length) usage(`${a} needs a value`);
      return args[++i];
    };
    if (a === '--stack') opts.stack = value();
    else if (a === '--iterations') opts.iterations = Number(value());
    else if (a === '--warmup') opts.warmup = Number(value());
    else if (a === '--json') opts.json = true;
    else if (a === '--dump') opts.dump = true;
    else if (a === '--help' || a === '-h') usage();
    else if (a.startsWith('-')) usage(`unknown option ${a}`);
    else if (opts.capture === null) opts.capture = a;
    else usage('one capture only');
  }
  if (opts.capture === null) usage('no capture given');
  if (opts.stack !== 'cborx' && opts.stack !== 'ipld') usage(`unknown stack ${opts.stack}`);
  if (!(opts.iterations >= 1) || !(opts.warmup >= 0)) usage('bad --iterations or --warmup');
  return opts;
}

function readCapture(path) {
  const file = readFileSync(path);
  const messages = [];
  let bytes = 0;
  for (let pos = 0; pos + 4 <= file.length; ) {
    const n = file.readUInt32LE(pos);
    pos += 4;
    if (n > file.length - pos) break;
    messages.push(file.subarray(pos, pos + n));
    bytes += n;
    pos += n;
  }
  return { messages, bytes };
}

// ---- record values to the service's JSON form ------------------------------

function base64(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('base64');
}

const MIN_I64 = -(2n ** 63n);

function toJson(v) {
  switch (typeof v) {
    case 'string':
    case 'boolean':
      return v;
    case 'number':
      return Number.isFinite(v) ? v : null;
    case 'bigint':
      // Below the signed 64-bit range the service writes decimal text.
      return v < MIN_I64 ? v.toString() : Number(v);
    case 'object':
      break;
    default:
      return null;
  }
  if (v === null) return null;
  if (Array.isArray(v)) {
    const out = new Array(v.length);
    for (let i = 0; i < v.length; i++) out[i] = toJson(v[i]);
    return out;
  }
  if (v instanceof Uint8Array) return { $bytes: base64(v) };
  if (v instanceof CID) return { $link: v.toString() };
  const keys = Object.keys(v).sort();
  const out = {};
  for (const k of keys) out[k] = toJson(v[k]);
  return out;
}

// ---- events ----------------------------------------------------------------

class FrameError extends Error {}

// A Map key for CID bytes: the bytes as a binary (latin1) string, no copy of
// the bytes themselves.
function binaryKey(bytes, start, end) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('latin1', start, end);
}

function commitEvents(body, stack, out) {
  if (body.tooBig === true) return;
  const { repo, rev, blocks, ops } = body;
  if (typeof repo !== 'string') throw new FrameError('commit.repo missing');
  if (typeof rev !== 'string') throw new FrameError('commit.rev missing');
  if (!(blocks instanceof Uint8Array)) throw new FrameError('commit.blocks missing');
  if (!Array.isArray(ops)) throw new FrameError('commit.ops missing or not array');
  const map = stack.carBlocks(blocks);
  for (const op of ops) {
    const path = op.path;
    if (typeof path !== 'string') throw new FrameError('op.path missing');
    const slash = path.indexOf('/');
    if (slash <= 0 || slash + 1 === path.length) throw new FrameError('op.path malformed');
    const action = op.action;
    const commit = { rev, operation: action, collection: path.slice(0, slash), rkey: path.slice(slash + 1) };
    if (action === 'create' || action === 'update') {
      const cid = CID.asCID(op.cid);
      if (cid === null) throw new FrameError('op.cid missing');
      const text = cid.toString();
      const data = map.get(stack.keyOf(cid, text));
      if (data === undefined) throw new FrameError(`missing record ${text}`);
      commit.cid = text;
      commit.record = toJson(stack.decodeRecord(data));
    } else if (action !== 'delete') {
      throw new FrameError(`unknown op action ${action}`);
    }
    out.push({ did: repo, time_us: TIME_US, kind: 'commit', commit });
  }
}

// cbor-x gives a BigInt for an integer written in 8 bytes.
function seqOf(body) {
  const seq = body.seq;
  return typeof seq === 'number' || typeof seq === 'bigint' ? Number(seq) : 0;
}

function accountEvent(body) {
  if (typeof body.did !== 'string') throw new FrameError('account.did missing');
  const account = {
    seq: seqOf(body),
    did: body.did,
    time: typeof body.time === 'string' ? body.time : '',
    active: body.active === true,
  };
  if (typeof body.status === 'string') account.status = body.status;
  return { did: body.did, time_us: TIME_US, kind: 'account', account };
}

function identityEvent(body) {
  if (typeof body.did !== 'string') throw new FrameError('identity.did missing');
  const identity = {
    seq: seqOf(body),
    did: body.did,
    time: typeof body.time === 'string' ? body.time : '',
  };
  if (typeof body.handle === 'string') identity.handle = body.handle;
  return { did: body.did, time_us: TIME_US, kind: 'identity', identity };
}

// The events of one message; throws on a message the service would count as
// a parse error.
function messageEvents(message, stack) {
  const [header, body] = stack.decodeFrame(message);
  if (header === null || typeof header !== 'object') throw new FrameError('header not a map');
  if (header.op !== 1) throw new FrameError(`unexpected op ${header.op}`);
  if (body === null || typeof body !== 'object') return [];
  const events = [];
  switch (header.t) {
    case '#commit':
      commitEvents(body, stack, events);
      break;
    case '#account':
      events.push(accountEvent(body));
      break;
    case '#identity':
      events.push(identityEvent(body));
      break;
    default:
      break;
  }
  return events;
}

// ---- stacks ----------------------------------------------------------------

async function cborxStack() {
  const { Decoder, addExtension } = await import('cbor-x');
  addExtension({
    tag: 42,
    decode(bytes) {
      if (bytes[0] !== 0) throw new FrameError('Invalid CID');
      return CID.decode(bytes.subarray(1));
    },
  });
  const decoder = new Decoder({ mapsAsObjects: true, useRecords: false });

  // Unsigned LEB128, as CAR files and CIDs use it; `pos` is the cursor.
  let pos = 0;
  function varint(buf) {
    let value = 0;
    for (let shift = 0; shift < 63; shift += 7) {
      if (pos >= buf.length) throw new FrameError('varint past end');
      const b = buf[pos++];
      value += (b & 0x7f) * 2 ** shift;
      if (b < 0x80) return value;
    }
    throw new FrameError('varint too long');
  }

  return {
    name: 'cborx',
    decodeFrame(message) {
      // Both items in one call; anything after the body is decoded as well,
      // as the firehose sends nothing there.
      return decoder.decodeMultiple(message);
    },
    carBlocks(car) {
      pos = 0;
      const headerSize = varint(car); // the header itself is not needed
      pos += headerSize;
      const map = new Map();
      while (pos < car.length) {
        const size = varint(car);
        const start = pos;
        const end = start + size;
        if (end > car.length) throw new FrameError('block overruns buffer');
        if (car[start] === 0x12 && car[start + 1] === 0x20) {
          pos = start + 34; // version 0: a bare sha2-256 multihash
        } else {
          varint(car); // version
          varint(car); // codec
          varint(car); // multihash code
          const digestSize = varint(car);
          pos += digestSize;
        }
        if (pos > end) throw new FrameError('cid overruns block');
        map.set(binaryKey(car, start, pos), car.subarray(pos, end));
        pos = end;
      }
      return map;
    },
    keyOf(cid) {
      return binaryKey(cid.bytes, 0, cid.bytes.byteLength);
    },
    decodeRecord(data) {
      return decoder.decode(data);
    },
  };
}

async function ipldStack() {
  const dagCbor = await import('@ipld/dag-cbor');
  const { decodeFirst } = await import('cborg');
  const { CarBufferReader } = await import('@ipld/car/buffer-reader');
  return {
    name: 'ipld',
    decodeFrame(message) {
      const [header, rest] = decodeFirst(message, dagCbor.decodeOptions);
      const [body] = decodeFirst(rest, dagCbor.decodeOptions);
      return [header, body];
    },
    carBlocks(car) {
      const map = new Map();
      for (const block of CarBufferReader.fromBytes(car).blocks()) map.set(block.cid.toString(), block.bytes);
      return map;
    },
    keyOf(cid, text) {
      return text;
    },
    decodeRecord(data) {
      return dagCbor.decode(data);
    },
  };
}

// ---- runs ------------------------------------------------------------------

// One pass over the capture; returns the counts and the JSON characters
// written, so that nothing can be skipped.
function pass(messages, stack, sink) {
  let events = 0;
  let errors = 0;
  let chars = 0;
  for (const message of messages) {
    let list;
    try {
      list = messageEvents(message, stack);
    } catch {
      errors++;
      continue;
    }
    for (const event of list) {
      const json = JSON.stringify(event);
      chars += json.length;
      if (sink) sink.push(json);
    }
    events += list.length;
  }
  return { events, errors, chars };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
}

async function main() {
  const opts = parseArgs(argv.slice(2));
  const { messages, bytes } = readCapture(opts.capture);
  if (messages.length === 0) usage(`no messages in ${opts.capture}`);
  const stack = opts.stack === 'cborx' ? await cborxStack() : await ipldStack();

  if (opts.dump) {
    const lines = [];
    const r = pass(messages, stack, lines);
    stdout.write(lines.join('\n') + (lines.length ? '\n' : ''));
    stderr.write(`${messages.length} messages, ${r.events} events, ${r.errors} undecodable\n`);
    return;
  }

  let first = null;
  for (let i = 0; i < opts.warmup; i++) first = pass(messages, stack, null);
  // Rates use the process's CPU time (user and system, every thread, so the
  // garbage collector's helpers count), as kestrelix-bench's counters use
  // CPU time: time other programs take from this one is left out.
  const seconds = [];
  const wall = [];
  for (let i = 0; i < opts.iterations; i++) {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    const r = pass(messages, stack, null);
    wall.push(Number(process.hrtime.bigint() - t0) / 1e9);
    const c = process.cpuUsage(c0);
    seconds.push((c.user + c.system) / 1e6);
    first ??= r;
  }
  const s = median(seconds);
  const result = {
    stack: stack.name,
    messages: messages.length,
    events: first.events,
    undecodable: first.errors,
    input_bytes: bytes,
    iterations: opts.iterations,
    cpu_seconds_median: s,
    wall_seconds_median: median(wall),
    messages_per_s: messages.length / s,
    events_per_s: first.events / s,
    input_MB_per_s: bytes / 1e6 / s,
  };
  if (opts.json) {
    stdout.write(JSON.stringify(result) + '\n');
  } else {
    stdout.write(
      `${stack.name}: ${messages.length} messages, ${first.events} events, ${first.errors} undecodable, ` +
        `${(bytes / 1e6).toFixed(2)} MB; median of ${opts.iterations} passes ${(s * 1e3).toFixed(2)} ms CPU ` +
        `(${(result.wall_seconds_median * 1e3).toFixed(2)} ms wall)\n` +
        `  ${result.messages_per_s.toFixed(0)} messages/s  ${result.events_per_s.toFixed(0)} events/s  ` +
        `${result.input_MB_per_s.toFixed(1)} MB/s of input\n`,
    );
  }
}

await main();
